import { utf8Length } from "../control/characters";
import type { ControlMessage } from "../control/controlMessage";
import type { PairingOffer } from "../control/controlRecords";
import { constantTimeEqual, wipe } from "./constantTime";
import { keyBytes, type PairingHandshake, type PairingSession } from "./pairingHandshake";
import { SecureSession, secureNonceBytes, type ConnectionKeys } from "./secureSession";
import type { PairingTrustStore } from "./pairingTrustStore";
import { compareUnicodeScalars } from "./unicodeOrder";

// The pairing protocol on one control connection, for the guest (the page): a pure state
// machine that takes received messages, returns the messages to send, and hands through every
// ordinary message once the host is trusted. It does no input or output of its own. Only the
// host's user decides a new pairing; the guest learns the answer from "pairingDecision". The
// guest sends its resume proof as soon as it has the host's offer (a host may hold its own
// proof back until the guest's has passed).
//
// Each offer names the highest security version its sender speaks; both at 2 make the
// connection version 2: a committed code (the host's "pairingCommitment", then this page's
// "pairingNonce", then the host's), proofs bound to their role, and keys per direction for
// sealed datagrams and records. A host stored as having spoken version 2 is refused when it
// offers only 1 ("downgrade"), a host proof that fails in version 2 is refused ("proofRefused"),
// and a new version 1 pairing needs `allowLegacyPairing` ("legacyPairingRefused").
//
// Secrets are wiped once they are no longer needed: the ephemeral private key after the
// offer, the shared secret and long-term key once trusted or finished, and everything at
// `wipe()`, which the connection calls when it closes.

export type PairingFailure =
  | { readonly kind: "unexpectedMessage"; readonly text: string }
  | { readonly kind: "invalidPeerKey" }
  | { readonly kind: "connectedToSelf" }
  | { readonly kind: "downgrade" }
  | { readonly kind: "legacyPairingRefused" }
  | { readonly kind: "commitmentMismatch" }
  | { readonly kind: "proofRefused" };

export type PairingState =
  | { readonly kind: "exchangingOffers" }
  | { readonly kind: "exchangingProofs" }
  | { readonly kind: "exchangingNonces" }
  | { readonly kind: "awaitingConfirmation"; readonly code: string }
  | { readonly kind: "trusted"; readonly resumed: boolean }
  | { readonly kind: "rejected" }
  | { readonly kind: "failed"; readonly failure: PairingFailure };

/** "invalidPeerKey", "connectedToSelf" or unexpectedMessage("…"). */
export function describePairingFailure(failure: PairingFailure): string {
  return failure.kind === "unexpectedMessage" ? `unexpectedMessage("${failure.text}")` : failure.kind;
}

/** The result of one received message. */
export interface Reception {
  replies: ControlMessage[];
  delivered?: ControlMessage;
}

export const maxDeviceIDBytes = 128;
export const maxDeviceNameBytes = 256;
export const maxPlatformBytes = 16;

const pairingTypes = new Set([
  "pairingOffer",
  "pairingProof",
  "pairingDecision",
  "pairingProofUnavailable",
  "pairingCommitment",
  "pairingNonce",
]);

function freshNonce(): Uint8Array {
  const nonce = new Uint8Array(secureNonceBytes);
  crypto.getRandomValues(nonce);
  return nonce;
}

function isValidOffer(offer: PairingOffer): boolean {
  const idBytes = utf8Length(offer.deviceID);
  return (
    idBytes >= 1 &&
    idBytes <= maxDeviceIDBytes &&
    utf8Length(offer.deviceName) <= maxDeviceNameBytes &&
    utf8Length(offer.platform) <= maxPlatformBytes &&
    offer.ephemeralPublicKey.length === keyBytes
  );
}

export class PairingCoordinator {
  readonly role = "guest";
  private current: PairingState = { kind: "exchangingOffers" };
  private peerOffer: PairingOffer | undefined;
  private key: Uint8Array | undefined;
  private saveFailed = false;
  private session: PairingSession | undefined;
  private storedKey: Uint8Array | undefined;
  private version = 1n;
  private secure: SecureSession | undefined; // version 2 only
  private keys: ConnectionKeys | undefined;
  private hostCommitment: Uint8Array | undefined;
  private guestNonce: Uint8Array | undefined;
  private hostNonce: Uint8Array | undefined;

  constructor(
    private readonly handshake: PairingHandshake,
    private readonly trustStore: PairingTrustStore,
    private readonly options: { allowLegacyPairing?: boolean } = {},
  ) {}

  /** The version both offers allow: known once the host's offer has been read, 1 before. */
  get securityVersion(): bigint {
    return this.version;
  }
  /** Version 2's keys once trusted (the coordinator's own bytes); undefined in version 1. */
  get connectionKeys(): ConnectionKeys | undefined {
    return this.keys;
  }

  get state(): PairingState {
    return this.current;
  }
  /** The host's offer once received. */
  get peer(): PairingOffer | undefined {
    return this.peerOffer;
  }
  /** Version 1, once trusted: the connection's key for the audio datagrams (the coordinator's own bytes). */
  get sessionKey(): Uint8Array | undefined {
    return this.key;
  }
  /** The long-term key of a new pairing could not be stored. */
  get keySaveFailed(): boolean {
    return this.saveFailed;
  }
  get isTrusted(): boolean {
    return this.current.kind === "trusted";
  }
  get isFinished(): boolean {
    return this.current.kind === "failed" || this.current.kind === "rejected";
  }

  openingMessages(): ControlMessage[] {
    return [{ type: "pairingOffer", pairingOffer: this.handshake.offer() }];
  }

  receive(message: ControlMessage): Reception {
    const reception: Reception = { replies: [] };
    switch (this.current.kind) {
      case "exchangingOffers":
        if (message.type === "pairingOffer") return this.receiveOffer(message.pairingOffer);
        this.failUnexpected(message.type);
        break;
      case "exchangingProofs":
        if (message.type === "pairingProofUnavailable") this.compareCodes();
        else if (message.type === "pairingProof") this.receiveProof(message.pairingProof);
        else this.failUnexpected(message.type);
        break;
      case "exchangingNonces":
        return this.receiveNonces(message);
      case "awaitingConfirmation":
        if (message.type === "pairingDecision") this.receiveDecision(message.pairingDecision);
        else this.failUnexpected(message.type);
        break;
      case "trusted":
        if (pairingTypes.has(message.type)) this.failUnexpected("pairing after trust");
        else reception.delivered = message;
        break;
      case "rejected":
      case "failed":
        this.failUnexpected(message.type);
        break;
    }
    return reception;
  }

  /** Forgets every secret, the session key included. */
  wipe(): void {
    this.forgetPairingSecrets();
    wipe(this.key);
    this.key = undefined;
    if (this.keys !== undefined) {
      const { audio, subscribe, hostControl, guestControl } = this.keys;
      for (const bytes of [audio, subscribe, hostControl.key, hostControl.iv, guestControl.key, guestControl.iv]) wipe(bytes);
      this.keys = undefined;
    }
  }

  private receiveOffer(offer: PairingOffer): Reception {
    // The private key serves this one offer, whatever becomes of it.
    const handshake = this.handshake;
    try {
      if (!isValidOffer(offer)) return this.failUnexpected("bad offer");
      // Canonically equivalent IDs are the same ID: the derivations could not order them.
      if (compareUnicodeScalars(offer.deviceID, handshake.localDeviceID) === 0) return this.fail({ kind: "connectedToSelf" });
      const session = handshake.received(offer);
      if (!session.ok) return this.fail({ kind: "invalidPeerKey" });
      this.version = handshake.securityVersion >= 2n && (offer.securityVersion ?? 1n) >= 2n ? 2n : 1n;
      // A host that spoke version 2 here is never heard in version 1 again: an offer without
      // it is someone stripping it on the way.
      if (this.version < 2n && this.trustStore.securityVersion(offer.deviceID) >= 2n) {
        session.value.wipe();
        return this.fail({ kind: "downgrade" });
      }
      this.session = session.value;
      this.peerOffer = offer;
      if (this.version >= 2n) this.secure = new SecureSession(offer, handshake.offer(), session.value.secret);
      this.storedKey = this.trustStore.longTermKey(offer.deviceID);
      this.current = { kind: "exchangingProofs" };
      const reply: ControlMessage =
        this.storedKey !== undefined
          ? { type: "pairingProof", pairingProof: this.ownProof(this.storedKey) }
          : { type: "pairingProofUnavailable" };
      return { replies: [reply] };
    } finally {
      handshake.wipe();
    }
  }

  private ownProof(key: Uint8Array): Uint8Array {
    return this.secure !== undefined ? this.secure.guestProof(key) : (this.session as PairingSession).resumeProof(key);
  }

  private hostProofPasses(proof: Uint8Array, key: Uint8Array): boolean {
    if (this.secure === undefined) return (this.session as PairingSession).verifyResumeProof(proof, key);
    const expected = this.secure.hostProof(key);
    const equal = constantTimeEqual(proof, expected);
    wipe(expected);
    return equal;
  }

  private receiveProof(proof: Uint8Array): void {
    if (this.session === undefined) return void this.failUnexpected("no session");
    if (this.storedKey !== undefined && this.hostProofPasses(proof, this.storedKey)) {
      if (this.secure !== undefined) {
        this.keys = this.secure.connectionKeys(this.storedKey);
        // Remembered from the first version 2 connection on, so version 1 is refused after.
        if (this.trustStore.securityVersion(this.peerOffer?.deviceID ?? "") < this.version) {
          this.saveFailed = !this.trustStore.save(this.storedKey, this.peerOffer?.deviceID ?? "", this.version);
        }
      } else {
        this.key = this.session.sessionKey(this.storedKey);
      }
      this.current = { kind: "trusted", resumed: true };
      this.forgetPairingSecrets();
    } else if (this.secure !== undefined && this.storedKey !== undefined) {
      // The host answers only a guest proof that passed: one that fails is not the host's.
      this.fail({ kind: "proofRefused" });
    } else {
      this.compareCodes(); // no key of our own: the code decides
    }
  }

  // No proof passed: show a code (version 1) or wait for the host's commitment (version 2).
  private compareCodes(): void {
    if (this.session === undefined) return void this.failUnexpected("no session");
    if (this.secure !== undefined) {
      this.current = { kind: "exchangingNonces" };
      return;
    }
    if (this.handshake.securityVersion >= 2n && this.options.allowLegacyPairing !== true) {
      return void this.fail({ kind: "legacyPairingRefused" });
    }
    this.current = { kind: "awaitingConfirmation", code: this.session.verificationCode() };
  }

  private receiveNonces(message: ControlMessage): Reception {
    const secure = this.secure as SecureSession;
    if (message.type === "pairingCommitment" && this.hostCommitment === undefined) {
      this.hostCommitment = message.pairingCommitment.slice();
      this.guestNonce = freshNonce();
      return { replies: [{ type: "pairingNonce", pairingNonce: this.guestNonce.slice() }] };
    }
    if (message.type === "pairingNonce" && this.hostCommitment !== undefined && this.guestNonce !== undefined) {
      if (!secure.verifyCommitment(this.hostCommitment, message.pairingNonce)) return this.fail({ kind: "commitmentMismatch" });
      this.hostNonce = message.pairingNonce.slice();
      this.current = { kind: "awaitingConfirmation", code: secure.verificationCode(this.guestNonce, this.hostNonce) };
      return { replies: [] };
    }
    return this.failUnexpected(message.type);
  }

  private receiveDecision(accepted: boolean): void {
    if (this.session === undefined || this.peerOffer === undefined) return void this.failUnexpected("no session");
    if (!accepted) {
      this.current = { kind: "rejected" };
      this.forgetPairingSecrets();
      return;
    }
    if (this.secure !== undefined && this.hostCommitment !== undefined && this.guestNonce !== undefined && this.hostNonce !== undefined) {
      const longTermKey = this.secure.longTermKey(this.hostCommitment, this.guestNonce, this.hostNonce);
      this.saveFailed = !this.trustStore.save(longTermKey, this.peerOffer.deviceID, this.version);
      this.keys = this.secure.connectionKeys(longTermKey);
      wipe(longTermKey);
    } else {
      const longTermKey = this.session.longTermKey();
      this.saveFailed = !this.trustStore.save(longTermKey, this.peerOffer.deviceID);
      this.key = this.session.sessionKey(longTermKey);
      wipe(longTermKey);
    }
    this.current = { kind: "trusted", resumed: false };
    this.forgetPairingSecrets();
  }

  private fail(failure: PairingFailure): Reception {
    this.current = { kind: "failed", failure };
    this.forgetPairingSecrets();
    return { replies: [] };
  }

  private failUnexpected(text: string): Reception {
    return this.fail({ kind: "unexpectedMessage", text });
  }

  private forgetPairingSecrets(): void {
    this.session?.wipe();
    this.secure?.wipe();
    wipe(this.storedKey);
    this.storedKey = undefined;
    wipe(this.guestNonce);
    wipe(this.hostNonce);
  }
}
