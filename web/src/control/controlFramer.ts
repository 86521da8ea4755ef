import { decodeControlMessage, encodeControlMessage, type ControlMessage, type EncodingError } from "./controlMessage";
import { failure, success, type Result } from "../common/result";

// Control messages on a byte stream: each one a 4-byte big-endian length L, then L bytes of
// UTF-8 JSON, L at most 65536. One framer per connection reads; `frame` writes.

export const maxMessageBytes = 65536;

export type FramingError = { readonly kind: "messageTooLarge"; readonly length: number } | { readonly kind: "badMessage" };

/** What `frame` can fail with: the encoder's own error, or a message too large to send. */
export type FrameError = ({ readonly kind: "encoding" } & EncodingError) | { readonly kind: "messageTooLarge"; readonly length: number };

export class ControlFramer {
  private buffer = new Uint8Array(0);

  static frame(message: ControlMessage): Result<Uint8Array, FrameError> {
    const text = encodeControlMessage(message);
    if (!text.ok) return failure({ kind: "encoding", description: text.error.description });
    const length = text.value.length;
    if (length > maxMessageBytes) return failure({ kind: "messageTooLarge", length });
    const bytes = new Uint8Array(4 + length);
    new DataView(bytes.buffer).setUint32(0, length);
    bytes.set(text.value, 4);
    return success(bytes);
  }

  get bufferedBytes(): number {
    return this.buffer.length;
  }

  /**
   * Appends `bytes` and returns every message they complete, in stream order. On an error
   * nothing is returned and the connection is to be closed; an oversized prefix stays buffered.
   */
  feed(bytes: Uint8Array): Result<ControlMessage[], FramingError> {
    const data = this.buffer.length === 0 ? bytes : concat(this.buffer, bytes);
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    const messages: ControlMessage[] = [];
    let consumed = 0;
    // The unread rest is copied once, so the caller's buffer is never kept.
    const keepRest = () => {
      this.buffer = data.slice(consumed);
    };
    while (data.length - consumed >= 4) {
      const length = view.getUint32(consumed);
      if (length > maxMessageBytes) {
        keepRest();
        return failure({ kind: "messageTooLarge", length });
      }
      if (data.length - consumed < length + 4) break;
      const payload = data.subarray(consumed + 4, consumed + 4 + length);
      consumed += length + 4;
      const message = decodeControlMessage(payload);
      if (!message.ok) {
        keepRest();
        return failure({ kind: "badMessage" });
      }
      messages.push(message.value);
    }
    keepRest();
    return success(messages);
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}
