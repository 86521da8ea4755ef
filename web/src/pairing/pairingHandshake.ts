import { x25519 } from "@noble/curves/ed25519.js";
import { hkdf } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";
import type { PairingOffer } from "../control/controlRecords";
import { failure, success, type Result } from "../common/result";
import { constantTimeEqual, wipe } from "./constantTime";
import { compareUnicodeScalars } from "./unicodeOrder";

// The fixed texts each derivation uses as HKDF info; part of the protocol, pinned by the
// golden vectors.
export const pairingLabels = {
  verification: "kaldro.monitor.verify.v1", // 24 bytes
  longTerm: "kaldro.monitor.longterm.v1", // 26 bytes
  session: "kaldro.monitor.session.v1", // 25 bytes
} as const;

export type PairingError = "invalidPeerPublicKey" | "keyAgreementFailed";

export const keyBytes = 32;
/** The highest security version this page speaks. */
export const currentSecurityVersion = 2n;
const proofLength = 16;
const utf8 = new TextEncoder();

export function join(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * What one connection agreed: the two device IDs, both ephemeral public keys and the X25519
 * shared secret, and everything derived from them. `wipe` forgets the shared secret.
 */
export class PairingSession {
  private readonly localFirst: boolean;

  constructor(
    readonly localDeviceID: string,
    readonly peerDeviceID: string,
    readonly peerDeviceName: string,
    readonly localEphemeralPublicKey: Uint8Array,
    readonly peerEphemeralPublicKey: Uint8Array,
    private readonly sharedSecret: Uint8Array,
  ) {
    this.localFirst = compareUnicodeScalars(localDeviceID, peerDeviceID) < 0;
  }

  /** UTF-8 of "A|B", A and B the two device IDs in scalar order of their NFC forms. */
  devicePairSalt(): Uint8Array {
    const [first, second] = this.localFirst ? [this.localDeviceID, this.peerDeviceID] : [this.peerDeviceID, this.localDeviceID];
    return utf8.encode(`${first}|${second}`);
  }

  /** ID₁ ‖ key₁ ‖ ID₂ ‖ key₂, side 1 being the one with the smaller device ID. */
  keyTranscript(): Uint8Array {
    const local: [Uint8Array, Uint8Array] = [utf8.encode(this.localDeviceID), this.localEphemeralPublicKey];
    const peer: [Uint8Array, Uint8Array] = [utf8.encode(this.peerDeviceID), this.peerEphemeralPublicKey];
    return join(...(this.localFirst ? [...local, ...peer] : [...peer, ...local]));
  }

  /** Six decimal digits that both users compare. */
  verificationCode(): string {
    const okm = hkdf(sha256, this.sharedSecret, this.devicePairSalt(), utf8.encode(pairingLabels.verification), 4);
    const value = new DataView(okm.buffer, okm.byteOffset, 4).getUint32(0);
    return String(value % 1000000).padStart(6, "0");
  }

  /** The key stored per peer device; the same on both sides. */
  longTermKey(): Uint8Array {
    return hkdf(sha256, this.sharedSecret, this.devicePairSalt(), utf8.encode(pairingLabels.longTerm), keyBytes);
  }

  /** 16 bytes that show possession of `longTermKey` for this connection. */
  resumeProof(longTermKey: Uint8Array): Uint8Array {
    const mac = hmac(sha256, longTermKey, this.keyTranscript());
    const proof = mac.slice(0, proofLength);
    wipe(mac);
    return proof;
  }

  /** Constant time; any length other than 16 fails. */
  verifyResumeProof(proof: Uint8Array, longTermKey: Uint8Array): boolean {
    const expected = this.resumeProof(longTermKey);
    const equal = constantTimeEqual(proof, expected);
    wipe(expected);
    return equal;
  }

  /** The agreement itself, for security version 2's derivations (not a copy). */
  get secret(): Uint8Array {
    return this.sharedSecret;
  }

  /** The connection's key for the audio datagrams; new for every connection. */
  sessionKey(longTermKey: Uint8Array): Uint8Array {
    return hkdf(sha256, longTermKey, this.keyTranscript(), utf8.encode(pairingLabels.session), keyBytes);
  }

  wipe(): void {
    wipe(this.sharedSecret);
  }
}

/**
 * One connection's side of the pairing: its identity, a fresh ephemeral X25519 key and the
 * highest security version it speaks (1: only what every phone speaks).
 */
export class PairingHandshake {
  private readonly privateKey: Uint8Array;
  private readonly publicKey: Uint8Array;

  /** `ephemeralKey` (32 bytes, copied) is for tests; otherwise a random key is made. */
  constructor(
    readonly localDeviceID: string,
    readonly localDeviceName: string,
    readonly localPlatform: string,
    ephemeralKey?: Uint8Array,
    readonly securityVersion: bigint = currentSecurityVersion,
  ) {
    this.privateKey = ephemeralKey !== undefined ? ephemeralKey.slice() : x25519.utils.randomSecretKey();
    this.publicKey = x25519.getPublicKey(this.privateKey);
  }

  offer(): PairingOffer {
    return {
      deviceID: this.localDeviceID,
      deviceName: this.localDeviceName,
      platform: this.localPlatform,
      ephemeralPublicKey: this.publicKey.slice(),
      ...(this.securityVersion > 1n ? { securityVersion: this.securityVersion } : {}),
    };
  }

  received(offer: PairingOffer): Result<PairingSession, PairingError> {
    if (offer.ephemeralPublicKey.length !== keyBytes) return failure("invalidPeerPublicKey");
    let secret: Uint8Array;
    try {
      // Refuses the low-order points, whose shared secret would be all zero.
      secret = x25519.getSharedSecret(this.privateKey, offer.ephemeralPublicKey);
    } catch {
      return failure("keyAgreementFailed");
    }
    return success(
      new PairingSession(
        this.localDeviceID,
        offer.deviceID,
        offer.deviceName,
        this.publicKey.slice(),
        offer.ephemeralPublicKey.slice(),
        secret,
      ),
    );
  }

  /** Forgets the private key: a handshake serves one offer. */
  wipe(): void {
    wipe(this.privateKey);
  }
}
