import { chacha20poly1305 } from "@noble/ciphers/chacha.js";
import type { RecordKey } from "../pairing/secureSession";

// One direction of a version 2 control connection after trust: every frame is a 4-byte
// big-endian length L, then L bytes of ChaCha20-Poly1305 output (the JSON, then a 16-byte tag)
// with the length as additional data. The nonce is the direction's IV XOR the frame's number
// (from 0, big-endian in the last 8 bytes), counted by both ends and never sent: a frame
// dropped, repeated, reordered or changed on the way fails its tag.

export const recordTagBytes = 16;

export function recordNonce(iv: Uint8Array, count: bigint): Uint8Array {
  const nonce = iv.slice();
  for (let i = 0; i < 8; i++) nonce[11 - i] = (nonce[11 - i] ?? 0) ^ Number((count >> BigInt(8 * i)) & 0xffn);
  return nonce;
}

// One direction's key, IV and frame count.
class RecordDirection {
  protected count = 0n;
  protected readonly key: Uint8Array;
  private readonly iv: Uint8Array;

  constructor(key: RecordKey) {
    this.key = key.key.slice();
    this.iv = key.iv.slice();
  }

  /** Forgets the key: nothing is sealed or opened after. */
  wipe(): void {
    this.key.fill(0);
    this.iv.fill(0);
  }

  protected nonce(): Uint8Array {
    return recordNonce(this.iv, this.count);
  }
}

export class RecordSealer extends RecordDirection {
  /** The whole frame for `json`. */
  seal(json: Uint8Array): Uint8Array {
    const header = new Uint8Array(4);
    new DataView(header.buffer).setUint32(0, json.length + recordTagBytes);
    const sealed = chacha20poly1305(this.key, this.nonce(), header).encrypt(json);
    this.count += 1n;
    const frame = new Uint8Array(4 + sealed.length);
    frame.set(header);
    frame.set(sealed, 4);
    return frame;
  }
}

export class RecordOpener extends RecordDirection {
  /** The JSON of the next frame, or undefined when its tag fails (then close: the count is off). */
  open(header: Uint8Array, sealed: Uint8Array): Uint8Array | undefined {
    if (sealed.length < recordTagBytes) return undefined;
    try {
      const json = chacha20poly1305(this.key, this.nonce(), header).decrypt(sealed);
      this.count += 1n;
      return json;
    } catch {
      return undefined;
    }
  }
}
