import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";

// The session key that authenticates one phone's datagrams: HMAC-SHA256 truncated to 16 bytes.
// The key is taken into a keyed hash state once and its bytes are not kept; every tag starts
// from a copy of that state. Pure JavaScript: the page is not a secure context, so there is no
// crypto.subtle.
export class AudioKey {
  static readonly size = 32;
  static readonly tagSize = 16;

  private readonly keyed: ReturnType<typeof hmac.create>;

  // A key of another length is a programming error, not outside input.
  constructor(key: Uint8Array) {
    if (key.length !== AudioKey.size) {
      throw new RangeError(`AudioKey: a session key is ${AudioKey.size} bytes, not ${key.length}`);
    }
    this.keyed = hmac.create(sha256, key);
  }

  // The first 16 bytes of HMAC-SHA256 over `message`.
  tag(message: Uint8Array): Uint8Array {
    return this.keyed.clone().update(message).digest().subarray(0, AudioKey.tagSize);
  }

  // Whether `tag` (16 bytes) authenticates `message`; looks at every byte whatever it finds.
  verify(message: Uint8Array, tag: Uint8Array): boolean {
    return constantTimeEqual(this.tag(message), tag);
  }
}

// Equal lengths and bytes; the time taken depends on the length only.
export function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return difference === 0;
}
