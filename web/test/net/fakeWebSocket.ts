// A browser WebSocket as the relay transport uses it, driven by the test as the companion.
export class FakeWebSocket {
  static latest: FakeWebSocket | undefined;
  binaryType = "blob";
  readyState = 0;
  readonly sent: Uint8Array[] = [];
  closedWith: number | undefined;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number; reason: string }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;

  constructor(readonly url: string) {
    FakeWebSocket.latest = this;
  }

  send(data: Uint8Array): void {
    if (this.readyState !== 1) throw new Error("InvalidStateError");
    this.sent.push(data.slice());
  }

  close(code?: number): void {
    this.closedWith = code;
    this.readyState = 2;
  }

  // The companion's side.
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  message(kind: number, payload: Uint8Array): void {
    this.raw(Uint8Array.of(kind, ...payload).buffer);
  }
  raw(data: unknown): void {
    this.onmessage?.({ data });
  }
  closeWith(code: number, reason = ""): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}

export function connectFake(url: string): WebSocket {
  return new FakeWebSocket(url) as unknown as WebSocket;
}
