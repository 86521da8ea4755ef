import { decodeControlMessage, encodeControlMessage, type ControlMessage, type EncodingError } from "./controlMessage";
import { failure, success, type Result } from "../common/result";
import type { RecordKey } from "../pairing/secureSession";
import { RecordOpener, RecordSealer, recordTagBytes } from "./sealedRecords";

// Control messages on a byte stream: each one a 4-byte big-endian length L, then L bytes of
// UTF-8 JSON, L at most 65536. One framer per connection reads; `frame` writes. A version 2
// connection seals every frame after trust (see RecordSealer): L then counts the tag too.

export const maxMessageBytes = 65536;

export type FramingError =
  | { readonly kind: "messageTooLarge"; readonly length: number }
  | { readonly kind: "badMessage" }
  | { readonly kind: "badRecord" };

/** What `frame` can fail with: the encoder's own error, or a message too large to send. */
export type FrameError = ({ readonly kind: "encoding" } & EncodingError) | { readonly kind: "messageTooLarge"; readonly length: number };

export class ControlFramer {
  private buffer = new Uint8Array(0);
  private opener: RecordOpener | undefined;

  /** The message in the clear, or as `sealer`'s next record. */
  static frame(message: ControlMessage, sealer?: RecordSealer): Result<Uint8Array, FrameError> {
    const text = encodeControlMessage(message);
    if (!text.ok) return failure({ kind: "encoding", description: text.error.description });
    const length = text.value.length;
    if (length > maxMessageBytes) return failure({ kind: "messageTooLarge", length });
    if (sealer !== undefined) return success(sealer.seal(text.value));
    const bytes = new Uint8Array(4 + length);
    new DataView(bytes.buffer).setUint32(0, length);
    bytes.set(text.value, 4);
    return success(bytes);
  }

  /** Forgets the record key, if any. */
  wipe(): void {
    this.opener?.wipe();
  }

  /** Every frame after the ones read so far is a sealed record under `key`. */
  openRecords(key: RecordKey): void {
    this.opener = new RecordOpener(key);
  }

  get bufferedBytes(): number {
    return this.buffer.length;
  }

  /**
   * Appends `bytes` and returns every message they complete, in stream order. On an error
   * nothing is returned and the connection is to be closed; an oversized prefix stays buffered.
   */
  feed(bytes: Uint8Array): Result<ControlMessage[], FramingError> {
    const messages: ControlMessage[] = [];
    const result = this.read(bytes, (message) => void messages.push(message));
    return result.ok ? success(messages) : result;
  }

  /**
   * The same, handing each message to `each` before the next frame is read: the message that
   * brings trust may turn the frames after it into sealed records.
   */
  read(bytes: Uint8Array, each: (message: ControlMessage) => boolean | void): Result<void, FramingError> {
    const data = this.buffer.length === 0 ? bytes : concat(this.buffer, bytes);
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    let consumed = 0;
    // The unread rest is copied once, so the caller's buffer is never kept.
    const keepRest = () => {
      this.buffer = data.slice(consumed);
    };
    while (data.length - consumed >= 4) {
      const length = view.getUint32(consumed);
      if (length > maxMessageBytes + (this.opener !== undefined ? recordTagBytes : 0)) {
        keepRest();
        return failure({ kind: "messageTooLarge", length });
      }
      if (data.length - consumed < length + 4) break;
      const header = data.subarray(consumed, consumed + 4);
      let payload: Uint8Array | undefined = data.subarray(consumed + 4, consumed + 4 + length);
      consumed += length + 4;
      if (this.opener !== undefined) {
        payload = this.opener.open(header, payload);
        if (payload === undefined) {
          keepRest();
          return failure({ kind: "badRecord" });
        }
      }
      const message = decodeControlMessage(payload);
      if (!message.ok) {
        keepRest();
        return failure({ kind: "badMessage" });
      }
      // The reader may have closed the connection: nothing after is read.
      if (each(message.value) === false) {
        keepRest();
        return success(undefined);
      }
    }
    keepRest();
    return success(undefined);
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}
