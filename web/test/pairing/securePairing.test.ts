import assert from "node:assert/strict";
import { test } from "node:test";
import type { ControlMessage } from "../../src/control/controlMessage";
import { PairingCoordinator } from "../../src/pairing/pairingCoordinator";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import { InMemoryPairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { SecureSession, secureTranscript } from "../../src/pairing/secureSession";
import { fixtureText } from "../support/fixtures";
import { Wire } from "./wire";

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");
const fromHex = (text: string) => new Uint8Array(Buffer.from(text, "hex"));
const vectors = JSON.parse(fixtureText("pairing/vectors-v2.json")) as Record<string, string>;
const v = (key: string) => vectors[key]!;

function handshakeOf(side: "host" | "guest"): PairingHandshake {
  return new PairingHandshake(v(`${side}DeviceID`), v(`${side}DeviceName`), v(`${side}Platform`), fromHex(v(`${side}PrivateKey`)));
}

// Computed independently by tests/fixtures/pairing/make_vectors_v2.py, as the library's tests read them.
test("security version 2's golden vectors", () => {
  const hostOffer = handshakeOf("host").offer();
  const guestOffer = handshakeOf("guest").offer();
  assert.equal(guestOffer.securityVersion, 2n);
  assert.equal(hex(secureTranscript(hostOffer, guestOffer)), v("transcript"));
  const received = handshakeOf("guest").received(hostOffer);
  assert.ok(received.ok);
  const session = new SecureSession(hostOffer, guestOffer, received.value.secret);
  const [hostNonce, guestNonce] = [fromHex(v("hostNonce")), fromHex(v("guestNonce"))];
  assert.equal(hex(session.transcriptHash), v("transcriptHash"));
  const commitment = session.commitment(hostNonce);
  assert.equal(hex(commitment), v("commitment"));
  assert.ok(session.verifyCommitment(commitment, hostNonce));
  assert.equal(session.verificationCode(guestNonce, hostNonce), v("verificationCode"));
  const longTerm = session.longTermKey(commitment, guestNonce, hostNonce);
  assert.equal(hex(longTerm), v("longTermKey"));
  assert.equal(hex(session.hostProof(longTerm)), v("hostProof"));
  assert.equal(hex(session.guestProof(longTerm)), v("guestProof"));
  const keys = session.connectionKeys(longTerm);
  assert.deepEqual(
    [keys.audio, keys.subscribe, keys.hostControl.key, keys.hostControl.iv, keys.guestControl.key, keys.guestControl.iv].map(hex),
    ["audioKey", "subscribeKey", "hostControlKey", "hostControlIV", "guestControlKey", "guestControlIV"].map(v),
  );
  const other = hostNonce.slice();
  other[0] = (other[0] ?? 0) ^ 1;
  assert.equal(session.verifyCommitment(commitment, other), false);
});

test("version 2 against a version 2 host: a committed code, then proofs of each role", () => {
  const [hostStore, guestStore] = [new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore()];
  const first = new Wire(hostStore, guestStore, true, { host: 2n, guest: 2n });
  first.open();
  assert.deepEqual(
    first.crossed.map(([, m]) => m.type),
    ["pairingOffer", "pairingOffer", "pairingProofUnavailable", "pairingProofUnavailable", "pairingCommitment", "pairingNonce", "pairingNonce"],
  );
  assert.equal(first.guest.securityVersion, 2n);
  const code = first.guest.state.kind === "awaitingConfirmation" ? first.guest.state.code : "";
  assert.match(code, /^[0-9]{6}$/);
  assert.deepEqual(first.host.state, { kind: "awaitingConfirmation", code });
  first.confirm(true);
  assert.deepEqual(first.guest.state, { kind: "trusted", resumed: false });
  assert.equal(first.guest.sessionKey, undefined);
  assert.deepEqual(first.guest.connectionKeys?.audio, first.host.connectionKeys?.audio);
  assert.equal(guestStore.securityVersion("mac-1"), 2n);

  const again = new Wire(hostStore, guestStore, true, { host: 2n, guest: 2n });
  again.open();
  assert.deepEqual(again.guest.state, { kind: "trusted", resumed: true });
  const proofs = again.crossed.filter(([, m]) => m.type === "pairingProof").map(([, m]) => (m.type === "pairingProof" ? hex(m.pairingProof) : ""));
  assert.equal(proofs.length, 2);
  assert.notEqual(proofs[0], proofs[1], "each role its own proof");
});

test("a refused downgrade, a refused legacy pairing, a reflected proof, a nonce not committed to", () => {
  const failureOf = (coordinator: PairingCoordinator) => (coordinator.state.kind === "failed" ? coordinator.state.failure.kind : coordinator.state.kind);
  const hostOffer = (version: bigint): ControlMessage => ({
    type: "pairingOffer",
    pairingOffer: new PairingHandshake("mac-1", "Studio", "mac", undefined, version).offer(),
  });
  const key = new Uint8Array(32).fill(9);

  const pinned = new InMemoryPairingTrustStore();
  pinned.save(key, "mac-1", 2n);
  const stripped = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web"), pinned, { allowLegacyPairing: true });
  assert.deepEqual(stripped.receive(hostOffer(1n)).replies, []);
  assert.equal(failureOf(stripped), "downgrade");

  const legacy = new Wire(new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore(), false, { host: 1n, guest: 2n });
  legacy.open();
  assert.equal(failureOf(legacy.guest), "legacyPairingRefused");
  const allowed = new Wire(new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore(), false, { host: 1n, guest: 2n, allowLegacyPairing: true });
  allowed.open();
  assert.equal(allowed.guest.state.kind, "awaitingConfirmation");

  // The page's own proof, handed back as the host's.
  const store = new InMemoryPairingTrustStore();
  store.save(key, "mac-1", 2n);
  const reflected = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web"), store);
  const [proof] = reflected.receive(hostOffer(2n)).replies;
  assert.equal(proof?.type, "pairingProof");
  reflected.receive(proof!);
  assert.equal(failureOf(reflected), "proofRefused");

  // A host nonce other than the one committed to.
  const guest = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web"), new InMemoryPairingTrustStore());
  guest.receive(hostOffer(2n));
  guest.receive({ type: "pairingProofUnavailable" });
  assert.equal(guest.state.kind, "exchangingNonces");
  const [nonce] = guest.receive({ type: "pairingCommitment", pairingCommitment: new Uint8Array(32).fill(1) }).replies;
  assert.equal(nonce?.type, "pairingNonce");
  guest.receive({ type: "pairingNonce", pairingNonce: new Uint8Array(32).fill(2) });
  assert.equal(failureOf(guest), "commitmentMismatch");
});
