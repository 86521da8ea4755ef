import type { ControlMessage } from "../../src/control/controlMessage";
import type { PairingOffer } from "../../src/control/controlRecords";
import { constantTimeEqual, wipe } from "../../src/pairing/constantTime";
import type { PairingHandshake, PairingSession } from "../../src/pairing/pairingHandshake";
import type { PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { SecureSession, type ConnectionKeys } from "../../src/pairing/secureSession";
import { compareUnicodeScalars } from "../../src/pairing/unicodeOrder";

// The host's side of the pairing protocol, written for the tests from the protocol's host
// rules: offer, proof or its absence, the user's decision. With `holdsProof` it answers a
// stored key as the plug-in does: its own proof only after the guest's has passed. When both
// offers say security version 2 it speaks that: proofs per role, a committed code, and the
// connection's keys per direction (`connectionKeys`).
export type HostState =
  | { kind: "exchangingOffers" }
  | { kind: "exchangingProofs" }
  | { kind: "exchangingNonces" }
  | { kind: "awaitingConfirmation"; code: string }
  | { kind: "trusted"; resumed: boolean }
  | { kind: "rejected" }
  | { kind: "failed"; text: string };

export class HostCoordinator {
  state: HostState = { kind: "exchangingOffers" };
  peer: PairingOffer | undefined;
  sessionKey: Uint8Array | undefined;
  connectionKeys: ConnectionKeys | undefined;
  private session: PairingSession | undefined;
  private secure: SecureSession | undefined;
  private hostNonce = new Uint8Array(32);
  private guestNonce: Uint8Array | undefined;
  private commitment: Uint8Array | undefined;
  private storedKey: Uint8Array | undefined;
  private answerHeld = false;

  constructor(
    private readonly handshake: PairingHandshake,
    private readonly trustStore: PairingTrustStore,
    private readonly holdsProof = false,
  ) {}

  openingMessages(): ControlMessage[] {
    return [{ type: "pairingOffer", pairingOffer: this.handshake.offer() }];
  }

  receive(message: ControlMessage): { replies: ControlMessage[]; delivered?: ControlMessage } {
    const unexpected = (text: string) => {
      this.state = { kind: "failed", text };
      return { replies: [] };
    };
    switch (this.state.kind) {
      case "exchangingOffers": {
        if (message.type !== "pairingOffer") return unexpected(message.type);
        const offer = message.pairingOffer;
        if (compareUnicodeScalars(offer.deviceID, this.handshake.localDeviceID) === 0) return unexpected("connectedToSelf");
        const session = this.handshake.received(offer);
        if (!session.ok) return unexpected("invalidPeerKey");
        this.session = session.value;
        this.peer = offer;
        if (this.handshake.securityVersion >= 2n && (offer.securityVersion ?? 1n) >= 2n) {
          this.secure = new SecureSession(this.handshake.offer(), offer, session.value.secret);
        }
        this.storedKey = this.trustStore.longTermKey(offer.deviceID);
        this.state = { kind: "exchangingProofs" };
        if (this.storedKey !== undefined && this.holdsProof) {
          this.answerHeld = true;
          return { replies: [] };
        }
        return { replies: [this.answer(this.storedKey !== undefined)] };
      }
      case "exchangingProofs": {
        const session = this.session!;
        let proven = false;
        if (message.type === "pairingProof") {
          proven =
            this.storedKey !== undefined &&
            (this.secure !== undefined
              ? constantTimeEqual(message.pairingProof, this.secure.guestProof(this.storedKey))
              : session.verifyResumeProof(message.pairingProof, this.storedKey));
        } else if (message.type !== "pairingProofUnavailable") return unexpected(message.type);
        const replies: ControlMessage[] = [];
        if (this.answerHeld) {
          this.answerHeld = false;
          replies.push(this.answer(proven));
        }
        if (proven && this.secure !== undefined) {
          this.connectionKeys = this.secure.connectionKeys(this.storedKey!);
          this.state = { kind: "trusted", resumed: true };
        } else if (proven) {
          this.sessionKey = session.sessionKey(this.storedKey!);
          this.state = { kind: "trusted", resumed: true };
        } else if (this.secure !== undefined) {
          crypto.getRandomValues(this.hostNonce);
          this.commitment = this.secure.commitment(this.hostNonce);
          this.state = { kind: "exchangingNonces" };
          replies.push({ type: "pairingCommitment", pairingCommitment: this.commitment });
        } else {
          this.state = { kind: "awaitingConfirmation", code: session.verificationCode() };
        }
        return { replies };
      }
      case "exchangingNonces": {
        if (message.type !== "pairingNonce" || this.secure === undefined) return unexpected(message.type);
        this.guestNonce = message.pairingNonce;
        this.state = { kind: "awaitingConfirmation", code: this.secure.verificationCode(this.guestNonce, this.hostNonce) };
        return { replies: [{ type: "pairingNonce", pairingNonce: this.hostNonce }] };
      }
      case "trusted":
        if (message.type.startsWith("pairing")) return unexpected("pairing after trust");
        return { replies: [], delivered: message };
      default:
        return unexpected(message.type);
    }
  }

  confirm(accepted: boolean): ControlMessage[] {
    if (this.state.kind !== "awaitingConfirmation") return [];
    if (!accepted) {
      this.state = { kind: "rejected" };
      return [{ type: "pairingDecision", pairingDecision: false }];
    }
    if (this.secure !== undefined) {
      const key = this.secure.longTermKey(this.commitment!, this.guestNonce!, this.hostNonce);
      this.trustStore.save(key, this.peer!.deviceID, 2n);
      this.connectionKeys = this.secure.connectionKeys(key);
      wipe(key);
      this.state = { kind: "trusted", resumed: false };
      return [{ type: "pairingDecision", pairingDecision: true }];
    }
    const key = this.session!.longTermKey();
    this.trustStore.save(key, this.peer!.deviceID);
    this.sessionKey = this.session!.sessionKey(key);
    wipe(key);
    this.state = { kind: "trusted", resumed: false };
    return [{ type: "pairingDecision", pairingDecision: true }];
  }

  private answer(withProof: boolean): ControlMessage {
    if (!withProof) return { type: "pairingProofUnavailable" };
    const proof = this.secure !== undefined ? this.secure.hostProof(this.storedKey!) : this.session!.resumeProof(this.storedKey!);
    return { type: "pairingProof", pairingProof: proof };
  }
}
