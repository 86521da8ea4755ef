import { chacha20poly1305 } from "@noble/ciphers/chacha.js";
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

// The keys of one phone's datagrams. In security version 1 both directions carry a truncated
// HMAC-SHA256 under the connection's one session key; in version 2 each direction is sealed
// with ChaCha20-Poly1305 under its own key.
export interface DatagramKeys {
  securityVersion: bigint;
  audio: Uint8Array; // host → guest
  subscribe: Uint8Array; // guest → host
}

// One direction's version 2 key: ChaCha20-Poly1305 (RFC 8439), the ciphertext then a 16-byte
// tag, as OpenSSL writes it.
export class SealingKey {
  static readonly tagSize = 16;
  private readonly key: Uint8Array;

  constructor(key: Uint8Array) {
    if (key.length !== AudioKey.size) throw new RangeError(`SealingKey: a key is ${AudioKey.size} bytes, not ${key.length}`);
    this.key = key.slice();
  }

  seal(nonce: Uint8Array, additionalData: Uint8Array, plaintext: Uint8Array): Uint8Array {
    return chacha20poly1305(this.key, nonce, additionalData).encrypt(plaintext);
  }

  /** The plaintext, or undefined when the tag does not match: nothing unauthenticated comes out. */
  open(nonce: Uint8Array, additionalData: Uint8Array, sealed: Uint8Array): Uint8Array | undefined {
    if (sealed.length < SealingKey.tagSize) return undefined;
    try {
      return chacha20poly1305(this.key, nonce, additionalData).decrypt(sealed);
    } catch {
      return undefined;
    }
  }
}

/** The key for one direction of `keys`: the audio (host → guest) or the subscriptions. */
export function datagramKey(keys: DatagramKeys, direction: "audio" | "subscribe"): AudioKey | SealingKey {
  const key = direction === "audio" ? keys.audio : keys.subscribe;
  return keys.securityVersion >= 2n ? new SealingKey(key) : new AudioKey(key);
}

// Equal lengths and bytes; the time taken depends on the length only.
export function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return difference === 0;
}
