import type { ByteStream, ByteStreamHandler } from "./byteStream";
import type { DatagramChannel } from "./datagramChannel";
import { relayCloseCodes, relayCloseReason, type RelayCloseReason } from "./relayClose";

// The page's way to a plug-in instance: one WebSocket to the companion that served the page,
// `/relay?instance=<instanceID>`, carrying both the control byte stream and the audio
// datagrams. Every binary message starts with its kind: 0x00 a chunk of the control stream
// (no message boundaries implied), 0x01 one UDP datagram. Messages from the page are at most
// 65536 bytes in all, so control bytes go in chunks and larger datagrams are refused.

export const relayKind = { control: 0x00, datagram: 0x01 } as const;
export const maxRelayMessageBytes = 65536;
const maxPayload = maxRelayMessageBytes - 1;
const open = 1; // WebSocket.OPEN

export type WebSocketFactory = (url: string) => WebSocket;

/** ws://host:port/relay?instance=… on the page's own origin (wss for an https page). */
export function relayURL(location: { protocol: string; host: string }, instanceID: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/relay?instance=${encodeURIComponent(instanceID)}`;
}

function withKind(kind: number, payload: Uint8Array): Uint8Array {
  const message = new Uint8Array(payload.length + 1);
  message[0] = kind;
  message.set(payload, 1);
  return message;
}

export class RelayTransport implements DatagramChannel {
  readonly stream: ByteStream;
  private readonly socket: WebSocket;
  private handler: ByteStreamHandler | undefined;
  private datagramReceiver: ((bytes: Uint8Array) => void) | undefined;
  private closeListener: ((reason: RelayCloseReason) => void) | undefined;
  private opened = false;
  private streamClosed = false;
  private ending: RelayCloseReason | undefined;
  private reason: RelayCloseReason | undefined;

  constructor(
    readonly instanceID: string,
    options: { location?: { protocol: string; host: string }; connect?: WebSocketFactory } = {},
  ) {
    const connect = options.connect ?? ((url: string) => new WebSocket(url));
    this.socket = connect(relayURL(options.location ?? window.location, instanceID));
    this.socket.binaryType = "arraybuffer";
    this.socket.onopen = () => {
      this.opened = true;
      this.streamHandler()?.ready();
    };
    this.socket.onmessage = (event) => this.received(event.data);
    this.socket.onclose = (event) => this.closed(event.code, event.reason);
    const transport = this;
    this.stream = {
      remote: `instance ${instanceID}`,
      start(handler) {
        transport.handler = handler;
        if (transport.opened) handler.ready();
      },
      send: (bytes) => this.sendControl(bytes),
      close: () => {
        this.streamClosed = true;
        this.finish({ kind: "closedByPage" });
      },
    };
  }

  /** Why the relay closed, once it has. */
  get closeReason(): RelayCloseReason | undefined {
    return this.reason;
  }

  /** Called once, when the relay has closed for whatever reason. */
  onClose(listener: ((reason: RelayCloseReason) => void) | undefined): void {
    this.closeListener = listener;
  }

  sendDatagram(bytes: Uint8Array): boolean {
    if (this.socket.readyState !== open || this.ending !== undefined || bytes.length > maxPayload) return false;
    this.socket.send(withKind(relayKind.datagram, bytes));
    return true;
  }

  onDatagram(receiver: ((bytes: Uint8Array) => void) | undefined): void {
    this.datagramReceiver = receiver;
  }

  /** Closes the relay; a connection on the stream closes as cancelled, without "bye". */
  close(): void {
    this.finish({ kind: "closedByPage" });
  }

  private streamHandler(): ByteStreamHandler | undefined {
    return this.streamClosed ? undefined : this.handler;
  }

  private sendControl(bytes: Uint8Array): void {
    if (this.socket.readyState !== open || this.ending !== undefined) return;
    for (let at = 0; at < bytes.length; at += maxPayload) {
      this.socket.send(withKind(relayKind.control, bytes.subarray(at, at + maxPayload)));
    }
  }

  private received(data: unknown): void {
    if (this.ending !== undefined) return;
    const message = data instanceof ArrayBuffer ? new Uint8Array(data) : undefined;
    const kind = message?.[0];
    if (message === undefined || (kind !== relayKind.control && kind !== relayKind.datagram)) {
      return this.finish({ kind: "badRelayMessage" });
    }
    const payload = message.subarray(1);
    if (kind === relayKind.datagram) this.datagramReceiver?.(payload);
    else if (payload.length > 0) this.streamHandler()?.received(payload);
  }

  // The page ends the relay: the socket closes after what was sent, and the stream hears why.
  private finish(reason: RelayCloseReason): void {
    if (this.ending !== undefined || this.reason !== undefined) return;
    this.ending = reason;
    this.socket.close(relayCloseCodes.normal);
    const handler = this.streamHandler();
    this.streamClosed = true;
    if (reason.kind === "badRelayMessage") handler?.failed("relay sent a bad message");
    else handler?.cancelled();
  }

  private closed(code: number, text: string): void {
    if (this.reason !== undefined) return;
    this.reason = this.ending ?? relayCloseReason(code, text);
    const handler = this.streamHandler();
    this.streamClosed = true;
    // The plug-in ending its side is the stream's end; anything else broke it.
    if (this.reason.kind === "instanceClosed" || this.reason.kind === "normal") handler?.ended();
    else handler?.failed(text ? `WebSocket ${code} (${text})` : `WebSocket ${code}`);
    this.closeListener?.(this.reason);
  }
}
