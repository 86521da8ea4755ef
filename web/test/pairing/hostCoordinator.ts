import type { ControlMessage } from "../../src/control/controlMessage";
import type { PairingOffer } from "../../src/control/controlRecords";
import { wipe } from "../../src/pairing/constantTime";
import type { PairingHandshake, PairingSession } from "../../src/pairing/pairingHandshake";
import type { PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { compareUnicodeScalars } from "../../src/pairing/unicodeOrder";

// The host's side of the pairing protocol, written for the tests from the protocol's host
// rules: offer, proof or its absence, the user's decision. With `holdsProof` it answers a
// stored key as the plug-in does: its own proof only after the guest's has passed.
export type HostState =
  | { kind: "exchangingOffers" }
  | { kind: "exchangingProofs" }
  | { kind: "awaitingConfirmation"; code: string }
  | { kind: "trusted"; resumed: boolean }
  | { kind: "rejected" }
  | { kind: "failed"; text: string };

export class HostCoordinator {
  state: HostState = { kind: "exchangingOffers" };
  peer: PairingOffer | undefined;
  sessionKey: Uint8Array | undefined;
  private session: PairingSession | undefined;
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
          proven = this.storedKey !== undefined && session.verifyResumeProof(message.pairingProof, this.storedKey);
        } else if (message.type !== "pairingProofUnavailable") return unexpected(message.type);
        if (proven) {
          this.sessionKey = session.sessionKey(this.storedKey!);
          this.state = { kind: "trusted", resumed: true };
        } else {
          this.state = { kind: "awaitingConfirmation", code: session.verificationCode() };
        }
        if (!this.answerHeld) return { replies: [] };
        this.answerHeld = false;
        return { replies: [this.answer(proven)] };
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
    const key = this.session!.longTermKey();
    this.trustStore.save(key, this.peer!.deviceID);
    this.sessionKey = this.session!.sessionKey(key);
    wipe(key);
    this.state = { kind: "trusted", resumed: false };
    return [{ type: "pairingDecision", pairingDecision: true }];
  }

  private answer(withProof: boolean): ControlMessage {
    return withProof
      ? { type: "pairingProof", pairingProof: this.session!.resumeProof(this.storedKey!) }
      : { type: "pairingProofUnavailable" };
  }
}
