import { utf8Length } from "../control/characters";
import type { ControlMessage } from "../control/controlMessage";
import type { PairingOffer } from "../control/controlRecords";
import { wipe } from "./constantTime";
import { keyBytes, type PairingHandshake, type PairingSession } from "./pairingHandshake";
import type { PairingTrustStore } from "./pairingTrustStore";
import { compareUnicodeScalars } from "./unicodeOrder";

// The pairing protocol on one control connection, for the guest (the page): a pure state
// machine that takes received messages, returns the messages to send, and hands through every
// ordinary message once the host is trusted. It does no input or output of its own. Only the
// host's user decides a new pairing; the guest learns the answer from "pairingDecision". The
// guest sends its resume proof as soon as it has the host's offer (a host may hold its own
// proof back until the guest's has passed).
//
// Secrets are wiped once they are no longer needed: the ephemeral private key after the
// offer, the shared secret and long-term key once trusted or finished, and everything at
// `wipe()`, which the connection calls when it closes.

export type PairingFailure =
  | { readonly kind: "unexpectedMessage"; readonly text: string }
  | { readonly kind: "invalidPeerKey" }
  | { readonly kind: "connectedToSelf" };

export type PairingState =
  | { readonly kind: "exchangingOffers" }
  | { readonly kind: "exchangingProofs" }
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

const pairingTypes = new Set(["pairingOffer", "pairingProof", "pairingDecision", "pairingProofUnavailable"]);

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

  constructor(
    private readonly handshake: PairingHandshake,
    private readonly trustStore: PairingTrustStore,
  ) {}

  get state(): PairingState {
    return this.current;
  }
  /** The host's offer once received. */
  get peer(): PairingOffer | undefined {
    return this.peerOffer;
  }
  /** Set once trusted: the connection's key for the audio datagrams (the coordinator's own bytes). */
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
        if (message.type === "pairingProofUnavailable") this.awaitConfirmation();
        else if (message.type === "pairingProof") this.receiveProof(message.pairingProof);
        else this.failUnexpected(message.type);
        break;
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
      this.session = session.value;
      this.peerOffer = offer;
      this.storedKey = this.trustStore.longTermKey(offer.deviceID);
      this.current = { kind: "exchangingProofs" };
      const reply: ControlMessage =
        this.storedKey !== undefined
          ? { type: "pairingProof", pairingProof: session.value.resumeProof(this.storedKey) }
          : { type: "pairingProofUnavailable" };
      return { replies: [reply] };
    } finally {
      handshake.wipe();
    }
  }

  private receiveProof(proof: Uint8Array): void {
    if (this.session === undefined) return void this.failUnexpected("no session");
    if (this.storedKey !== undefined && this.session.verifyResumeProof(proof, this.storedKey)) {
      this.key = this.session.sessionKey(this.storedKey);
      this.current = { kind: "trusted", resumed: true };
      this.forgetPairingSecrets();
    } else {
      this.awaitConfirmation(); // no key of our own, or a wrong proof: the code decides
    }
  }

  private awaitConfirmation(): void {
    if (this.session === undefined) return void this.failUnexpected("no session");
    this.current = { kind: "awaitingConfirmation", code: this.session.verificationCode() };
  }

  private receiveDecision(accepted: boolean): void {
    if (this.session === undefined || this.peerOffer === undefined) return void this.failUnexpected("no session");
    if (!accepted) {
      this.current = { kind: "rejected" };
      this.forgetPairingSecrets();
      return;
    }
    const longTermKey = this.session.longTermKey();
    this.saveFailed = !this.trustStore.save(longTermKey, this.peerOffer.deviceID);
    this.key = this.session.sessionKey(longTermKey);
    wipe(longTermKey);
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
    wipe(this.storedKey);
    this.storedKey = undefined;
  }
}
