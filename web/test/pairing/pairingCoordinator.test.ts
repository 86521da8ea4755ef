import assert from "node:assert/strict";
import { test } from "node:test";
import type { ControlMessage } from "../../src/control/controlMessage";
import type { PairingOffer } from "../../src/control/controlRecords";
import { PairingCoordinator, type PairingState } from "../../src/pairing/pairingCoordinator";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import { InMemoryPairingTrustStore, type PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { Wire } from "./wire";

class RefusingTrustStore extends InMemoryPairingTrustStore {
  override save(): boolean {
    return false;
  }
}

const codeOf = (state: PairingState | { kind: string; code?: string }) => ("code" in state ? state.code : undefined);

for (const holdsProof of [false, true]) {
  const host = holdsProof ? "a host that holds its proof back" : "a host that proves at once";
  test(`first pairing, then resumption, against ${host}`, () => {
    const [hostStore, guestStore] = [new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore()];
    const first = new Wire(hostStore, guestStore, holdsProof);
    first.open();
    assert.equal(first.guest.state.kind, "awaitingConfirmation");
    assert.match(codeOf(first.guest.state) ?? "", /^[0-9]{6}$/);
    assert.equal(codeOf(first.guest.state), codeOf(first.host.state));
    assert.equal(first.guest.sessionKey, undefined);
    first.confirm(true);
    assert.deepEqual(first.guest.state, { kind: "trusted", resumed: false });
    assert.deepEqual(first.guest.sessionKey, first.host.sessionKey);
    assert.deepEqual(guestStore.longTermKey("mac-1"), hostStore.longTermKey("web-1"));
    assert.equal(first.guest.keySaveFailed, false);
    assert.equal(first.guest.peer?.deviceID, "mac-1");

    // Ordinary messages now pass through; a late pairing message fails.
    first.pump([[false, { type: "hello", hello: { protocolVersion: 6n, deviceName: "Studio", appVersion: "1" } }]]);
    assert.deepEqual(first.deliveredAtGuest.map((m) => m.type), ["hello"]);

    const again = new Wire(hostStore, guestStore, holdsProof);
    again.open();
    assert.deepEqual(again.guest.state, { kind: "trusted", resumed: true });
    assert.deepEqual(again.host.state, { kind: "trusted", resumed: true });
    assert.deepEqual(again.guest.sessionKey, again.host.sessionKey);
    assert.notDeepEqual(again.guest.sessionKey, first.guest.sessionKey);

    again.pump([[false, { type: "pairingProofUnavailable" }]]);
    assert.deepEqual(again.guest.state, { kind: "failed", failure: { kind: "unexpectedMessage", text: "pairing after trust" } });
    const key = again.guest.sessionKey!;
    again.guest.wipe();
    assert.equal(again.guest.sessionKey, undefined);
    assert.deepEqual(key, new Uint8Array(32), "the bytes themselves are overwritten");
  });

  test(`unmatched keys fall back to the code, against ${host}`, () => {
    const cases: [string, boolean, boolean][] = [
      ["host only", true, false],
      ["guest only", false, true],
      ["different keys", true, true],
    ];
    for (const [name, hostHasKey, guestHasKey] of cases) {
      const [hostStore, guestStore] = [new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore()];
      if (hostHasKey) hostStore.save(new Uint8Array(32).fill(1), "web-1");
      if (guestHasKey) guestStore.save(new Uint8Array(32).fill(2), "mac-1"); // a wrong proof either way
      const wire = new Wire(hostStore, guestStore, holdsProof);
      wire.open();
      assert.equal(wire.guest.state.kind, "awaitingConfirmation", name);
      assert.equal(codeOf(wire.guest.state), codeOf(wire.host.state), name);
      wire.confirm(true);
      assert.deepEqual(wire.guest.state, { kind: "trusted", resumed: false }, name);
      assert.deepEqual(guestStore.longTermKey("mac-1"), hostStore.longTermKey("web-1"), name);
    }
  });
}

test("a rejection reaches the guest; a message after it is a failure", () => {
  const wire = new Wire(new InMemoryPairingTrustStore(), new InMemoryPairingTrustStore());
  wire.open();
  wire.confirm(false);
  assert.deepEqual(wire.guest.state, { kind: "rejected" });
  assert.ok(wire.guest.isFinished);
  assert.equal(wire.guest.sessionKey, undefined);
  wire.pump([[false, { type: "bye" }]]);
  assert.deepEqual(wire.guest.state, { kind: "failed", failure: { kind: "unexpectedMessage", text: "bye" } });
});

test("a key that cannot be stored still trusts, and says so", () => {
  const wire = new Wire(new InMemoryPairingTrustStore(), new RefusingTrustStore());
  wire.open();
  wire.confirm(true);
  assert.deepEqual(wire.guest.state, { kind: "trusted", resumed: false });
  assert.ok(wire.guest.keySaveFailed);
});

test("replies to an offer: a proof only with a stored key", () => {
  const store = new InMemoryPairingTrustStore();
  const hostOffer = () => new PairingHandshake("mac-1", "Studio", "mac").offer();
  const without = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web"), store);
  assert.deepEqual(without.openingMessages().map((m) => m.type), ["pairingOffer"]);
  assert.deepEqual(without.receive({ type: "pairingOffer", pairingOffer: hostOffer() }).replies, [{ type: "pairingProofUnavailable" }]);
  store.save(new Uint8Array(32).fill(3), "mac-1");
  const withKey = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web"), store);
  const replies = withKey.receive({ type: "pairingOffer", pairingOffer: hostOffer() }).replies;
  assert.equal(replies.length === 1 && replies[0]!.type === "pairingProof" && replies[0]!.pairingProof.length, 16);
});

// Every failure row, from a fresh guest coordinator fed the given messages.
test("failures", () => {
  const good = new PairingHandshake("mac-1", "Studio", "mac").offer();
  const offer = (change: Partial<PairingOffer>): ControlMessage => ({ type: "pairingOffer", pairingOffer: { ...good, ...change } });
  const badOffer: PairingState = { kind: "failed", failure: { kind: "unexpectedMessage", text: "bad offer" } };
  const unexpected = (text: string): PairingState => ({ kind: "failed", failure: { kind: "unexpectedMessage", text } });
  const hello: ControlMessage = { type: "hello", hello: { protocolVersion: 6n, deviceName: "x", appVersion: "1" } };
  const cases: [string, ControlMessage[], PairingState | "awaitingConfirmation"][] = [
    ["33-byte key", [offer({ ephemeralPublicKey: new Uint8Array(33) })], badOffer],
    ["empty device ID", [offer({ deviceID: "" })], badOffer],
    ["129-byte device ID", [offer({ deviceID: "i".repeat(129) })], badOffer],
    ["257-byte name", [offer({ deviceName: "n".repeat(257) })], badOffer],
    ["17-byte platform", [offer({ platform: "p".repeat(17) })], badOffer],
    ["limits exactly", [offer({ deviceID: "é".repeat(64), deviceName: "n".repeat(256), platform: "p".repeat(16) })], { kind: "exchangingProofs" }],
    ["own device ID", [offer({ deviceID: "web-1" })], { kind: "failed", failure: { kind: "connectedToSelf" } }],
    ["low-order key", [offer({ ephemeralPublicKey: new Uint8Array(32) })], { kind: "failed", failure: { kind: "invalidPeerKey" } }],
    ["hello before trust", [hello], unexpected("hello")],
    ["proof before offer", [{ type: "pairingProof", pairingProof: new Uint8Array(16) }], unexpected("pairingProof")],
    ["second offer", [offer({}), offer({})], unexpected("pairingOffer")],
    ["hello while awaiting", [offer({}), { type: "pairingProofUnavailable" }, hello], unexpected("hello")],
    ["decision before the code", [offer({}), { type: "pairingDecision", pairingDecision: true }], unexpected("pairingDecision")],
    ["a proof without a stored key", [offer({}), { type: "pairingProof", pairingProof: new Uint8Array(16) }], "awaitingConfirmation"],
    ["after a failure", [hello, { type: "bye" }], unexpected("bye")],
  ];
  for (const [name, messages, expected] of cases) {
    const coordinator = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web", undefined, 1n), new InMemoryPairingTrustStore());
    for (const message of messages) assert.equal(coordinator.receive(message).delivered, undefined, name);
    if (expected === "awaitingConfirmation") assert.equal(coordinator.state.kind, expected, name);
    else assert.deepEqual(coordinator.state, expected, name);
  }
});

// "café" with a composed é and with e + combining accent are one ID: a peer claiming it is us.
test("a canonically equivalent ID is connected to self", () => {
  const coordinator = new PairingCoordinator(new PairingHandshake("caf\u00e9", "Page", "web"), new InMemoryPairingTrustStore());
  const offer = new PairingHandshake("cafe\u0301", "Studio", "mac").offer();
  assert.deepEqual(coordinator.receive({ type: "pairingOffer", pairingOffer: offer }).replies, []);
  assert.deepEqual(coordinator.state, { kind: "failed", failure: { kind: "connectedToSelf" } });
});
