import { hkdf } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";
import type { PairingOffer } from "../control/controlRecords";
import { constantTimeEqual, wipe } from "./constantTime";
import { join } from "./pairingHandshake";

// Security version 2 over one connection's two offers and X25519 secret, the host's offer
// first. The transcript hash covers both offers whole (IDs, names, platforms, keys and
// versions), so every value below is bound to this connection and to who sent what. The code
// is Bluetooth's numeric comparison with a commitment: the host commits to its nonce once both
// keys are known, the guest reveals its nonce, then the host its own. Resumption proofs are
// derived with a label per role, so neither side's proof is ever the other's.

export const secureLabels = {
  transcript: "kaldro.monitor.transcript.v2",
  commitment: "kaldro.monitor.commit.v2",
  verification: "kaldro.monitor.verify.v2",
  longTerm: "kaldro.monitor.longterm.v2",
  prefix: "kaldro.monitor.v2 ",
} as const;

export const secureNonceBytes = 32;
const proofBytes = 16;
const utf8 = new TextEncoder();

/** The key and nonce base one direction of the control connection seals its records with. */
export interface RecordKey {
  key: Uint8Array;
  iv: Uint8Array; // 12 bytes
}

/** What one version 2 connection runs on after trust, one key per direction and use. */
export interface ConnectionKeys {
  audio: Uint8Array; // host → guest datagrams
  subscribe: Uint8Array; // guest → host datagrams
  hostControl: RecordKey;
  guestControl: RecordKey;
}

function sized(text: string): Uint8Array {
  const bytes = utf8.encode(text);
  return join(new Uint8Array([bytes.length >> 8, bytes.length & 0xff]), bytes);
}

function offerBytes(offer: PairingOffer): Uint8Array {
  const version = offer.securityVersion ?? 1n;
  const clamped = version < 0n ? 0 : version > 255n ? 255 : Number(version);
  return join(sized(offer.deviceID), sized(offer.deviceName), sized(offer.platform), offer.ephemeralPublicKey, new Uint8Array([clamped]));
}

/** The transcript hash's input: the label, then the host's offer and the guest's. */
export function secureTranscript(hostOffer: PairingOffer, guestOffer: PairingOffer): Uint8Array {
  return join(utf8.encode(secureLabels.transcript), offerBytes(hostOffer), offerBytes(guestOffer));
}

export class SecureSession {
  readonly transcriptHash: Uint8Array;

  /** `sharedSecret` is copied; `wipe` forgets the copy. */
  constructor(hostOffer: PairingOffer, guestOffer: PairingOffer, private readonly sharedSecret: Uint8Array) {
    this.transcriptHash = sha256(secureTranscript(hostOffer, guestOffer));
    this.sharedSecret = sharedSecret.slice();
  }

  /** HMAC-SHA256 keyed by the host's nonce over the label and the transcript hash. */
  commitment(hostNonce: Uint8Array): Uint8Array {
    return hmac(sha256, hostNonce, join(utf8.encode(secureLabels.commitment), this.transcriptHash));
  }

  /** Constant time. */
  verifyCommitment(commitment: Uint8Array, hostNonce: Uint8Array): boolean {
    return hostNonce.length === secureNonceBytes && constantTimeEqual(commitment, this.commitment(hostNonce));
  }

  /** Six decimal digits from both nonces and the transcript. */
  verificationCode(guestNonce: Uint8Array, hostNonce: Uint8Array): string {
    const okm = hkdf(sha256, join(guestNonce, hostNonce), this.transcriptHash, utf8.encode(secureLabels.verification), 4);
    const value = new DataView(okm.buffer, okm.byteOffset, 4).getUint32(0);
    return String(value % 1000000).padStart(6, "0");
  }

  /** The key stored for the host after an accepted pairing. */
  longTermKey(commitment: Uint8Array, guestNonce: Uint8Array, hostNonce: Uint8Array): Uint8Array {
    const salt = sha256(join(this.transcriptHash, commitment, guestNonce, hostNonce));
    return hkdf(sha256, this.sharedSecret, salt, utf8.encode(secureLabels.longTerm), 32);
  }

  hostProof(longTermKey: Uint8Array): Uint8Array {
    return this.derive(longTermKey, "host proof", proofBytes);
  }

  guestProof(longTermKey: Uint8Array): Uint8Array {
    return this.derive(longTermKey, "guest proof", proofBytes);
  }

  connectionKeys(longTermKey: Uint8Array): ConnectionKeys {
    return {
      audio: this.derive(longTermKey, "audio", 32),
      subscribe: this.derive(longTermKey, "subscribe", 32),
      hostControl: { key: this.derive(longTermKey, "host control", 32), iv: this.derive(longTermKey, "host control iv", 12) },
      guestControl: { key: this.derive(longTermKey, "guest control", 32), iv: this.derive(longTermKey, "guest control iv", 12) },
    };
  }

  wipe(): void {
    wipe(this.sharedSecret);
  }

  // The stored key and this connection's fresh secret, so a proof or key of one connection
  // says nothing of another's.
  private derive(longTermKey: Uint8Array, label: string, length: number): Uint8Array {
    const input = join(longTermKey, this.sharedSecret);
    try {
      return hkdf(sha256, input, this.transcriptHash, utf8.encode(secureLabels.prefix + label), length);
    } finally {
      wipe(input);
    }
  }
}
