import type { ByteStream, ByteStreamHandler } from "../../src/net/byteStream";
import type { VirtualClock } from "./virtualClock";

// The far end of an in-memory byte stream, as a test drives it.
export class StreamFarEnd {
  /** Every byte the near end sent, in order. */
  readonly sent: number[] = [];
  nearClosed = false;
  onBytes: ((bytes: Uint8Array) => void) | undefined;
  private handler: ByteStreamHandler | undefined;
  private stalled = false;

  constructor(private readonly clock: VirtualClock) {}

  attach(handler: ByteStreamHandler): void {
    this.handler = handler;
  }

  /** Later tasks report to the near end unless it closed meanwhile. */
  private report(action: (handler: ByteStreamHandler) => void): void {
    this.clock.after(0, () => {
      if (!this.nearClosed && this.handler !== undefined) action(this.handler);
    });
  }

  ready(): void {
    this.report((h) => h.ready());
  }
  /** Bytes for the near end; lost while stalled. */
  write(bytes: Uint8Array): void {
    if (!this.stalled) this.report((h) => h.received(bytes.slice()));
  }
  /** Nothing reaches the near end any more. */
  stall(): void {
    this.stalled = true;
  }
  end(): void {
    this.report((h) => h.ended());
  }
  fail(description: string): void {
    this.report((h) => h.failed(description));
  }

  deliverFromNear(bytes: Uint8Array): void {
    this.sent.push(...bytes);
    this.clock.after(0, () => this.onBytes?.(bytes));
  }
}

export function memoryStream(clock: VirtualClock, remote = "memory"): { stream: ByteStream; far: StreamFarEnd } {
  const far = new StreamFarEnd(clock);
  const stream: ByteStream = {
    remote,
    start: (handler) => far.attach(handler),
    send: (bytes) => {
      if (!far.nearClosed) far.deliverFromNear(bytes.slice());
    },
    close: () => {
      far.nearClosed = true;
    },
  };
  return { stream, far };
}
