// A reliable, ordered byte stream with no message boundaries: the control connection's
// transport. The relay's WebSocket provides one; tests use an in-memory pair.

export interface ByteStreamHandler {
  /** Bytes can flow both ways. */
  ready(): void;
  /** The next bytes, in stream order (never empty). */
  received(bytes: Uint8Array): void;
  /** The other end finished sending; nothing more will arrive. */
  ended(): void;
  /** The stream broke; `description` says how ("WebSocket 1006"). */
  failed(description: string): void;
  /** The stream was closed on this side, not through its own `close`. */
  cancelled(): void;
}

export interface ByteStream {
  /** The other end, for display (the relay names the instance). */
  readonly remote: string | undefined;
  /** Reports to `handler` from now on; called once. */
  start(handler: ByteStreamHandler): void;
  /** Queues bytes behind everything sent before; dropped once closed. */
  send(bytes: Uint8Array): void;
  /** Closes after the bytes already sent; the handler hears nothing more. */
  close(): void;
}
