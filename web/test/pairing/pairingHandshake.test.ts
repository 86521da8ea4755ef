import assert from "node:assert/strict";
import { test } from "node:test";
import { PairingHandshake, pairingLabels, type PairingSession } from "../../src/pairing/pairingHandshake";
import { fixtureText } from "../support/fixtures";

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");
const fromHex = (text: string) => new Uint8Array(Buffer.from(text, "hex"));
const vectors = JSON.parse(fixtureText("pairing/vectors.json")) as Record<string, string>;
const v = (key: string) => vectors[key]!;

function session(local: PairingHandshake, peer: PairingHandshake): PairingSession {
  const received = local.received(peer.offer());
  assert.ok(received.ok);
  return received.value;
}

// Computed independently by tests/fixtures/pairing/make_vectors.py: what either side must produce.
test("golden vectors from both sides", () => {
  const mac = () => new PairingHandshake(v("macDeviceID"), "mac-B device", "mac", fromHex(v("macPrivateKey")));
  const phone = () => new PairingHandshake(v("phoneDeviceID"), "phone-A device", "web", fromHex(v("phonePrivateKey")));
  assert.equal(hex(mac().offer().ephemeralPublicKey), v("macPublicKey"));
  assert.equal(hex(phone().offer().ephemeralPublicKey), v("phonePublicKey"));
  for (const s of [session(mac(), phone()), session(phone(), mac())]) {
    assert.equal(hex(s.devicePairSalt()), v("devicePairSalt"));
    assert.equal(new TextDecoder().decode(s.devicePairSalt()), "mac-B|phone-A");
    assert.equal(hex(s.keyTranscript()), v("keyTranscript"));
    assert.equal(s.verificationCode(), v("verificationCode"));
    const longTerm = s.longTermKey();
    assert.equal(hex(longTerm), v("longTermKey"));
    assert.equal(hex(s.resumeProof(longTerm)), v("resumeProof"));
    assert.equal(hex(s.sessionKey(longTerm)), v("sessionKey"));
  }
  const atPhone = session(phone(), mac());
  assert.equal(atPhone.peerDeviceID, "mac-B");
  assert.equal(hex(atPhone.peerEphemeralPublicKey), v("macPublicKey"));
  assert.equal(hex(atPhone.localEphemeralPublicKey), v("phonePublicKey"));
  assert.deepEqual(Object.values(pairingLabels).map((label) => label.length), [24, 26, 25]);
});

test("proofs verify only exactly", () => {
  const s = session(new PairingHandshake("mac-B", "", "mac"), new PairingHandshake("phone-A", "", "web"));
  const key = s.longTermKey();
  const proof = s.resumeProof(key);
  assert.equal(proof.length, 16);
  assert.ok(s.verifyResumeProof(proof, key));
  const flipped = proof.slice();
  flipped[9]! ^= 0x10;
  for (const bad of [flipped, proof.subarray(0, 15), new Uint8Array([...proof, 0]), new Uint8Array(0)]) {
    assert.equal(s.verifyResumeProof(bad, key), false, `${bad.length} bytes`);
  }
  assert.equal(s.verifyResumeProof(proof, new Uint8Array(32).fill(1)), false);
});

test("fresh handshakes agree, and every connection has its own keys", () => {
  const first = [new PairingHandshake("mac-1", "Studio", "mac"), new PairingHandshake("web-1", "Page", "web")] as const;
  const [a, b] = [session(first[0], first[1]), session(first[1], first[0])];
  assert.equal(a.verificationCode(), b.verificationCode());
  assert.match(a.verificationCode(), /^[0-9]{6}$/);
  const stored = a.longTermKey();
  assert.deepEqual(b.longTermKey(), stored);
  assert.deepEqual(a.sessionKey(stored), b.sessionKey(stored));
  const later = [new PairingHandshake("mac-1", "Studio", "mac"), new PairingHandshake("web-1", "Page", "web")] as const;
  const c = session(later[0], later[1]);
  assert.notDeepEqual(c.sessionKey(stored), a.sessionKey(stored));
  assert.notDeepEqual(c.longTermKey(), stored);
  assert.ok(session(later[1], later[0]).verifyResumeProof(c.resumeProof(stored), stored));
});

test("peer keys that are not keys", () => {
  const mac = new PairingHandshake("mac-1", "Studio", "mac");
  const offer = new PairingHandshake("web-1", "Page", "web").offer();
  for (const length of [31, 33, 0]) {
    assert.deepEqual(mac.received({ ...offer, ephemeralPublicKey: new Uint8Array(length).fill(9) }), { ok: false, error: "invalidPeerPublicKey" });
  }
  // Low-order points: the all-zero secret.
  for (const u of [new Uint8Array(32), Uint8Array.of(1, ...new Uint8Array(31))]) {
    assert.deepEqual(mac.received({ ...offer, ephemeralPublicKey: u }), { ok: false, error: "keyAgreementFailed" });
  }
});

test("device IDs order by the scalars of their composed forms", () => {
  const orders: [string, string][] = [
    ["mac-B", "phone-A"],
    ["Zed", "apple"], // upper case sorts before lower case
    ["caf\u00e9-1", "cafe\u0301-2"], // é composed and decomposed compare as é
    ["\u00e9", "\uff41"], // é (U+00E9) before a full-width a (U+FF41)
    ["\uffff", "😀"], // scalar order, not UTF-16 order
  ];
  for (const [smaller, larger] of orders) {
    const one = new PairingHandshake(smaller, "", "mac");
    const other = new PairingHandshake(larger, "", "web");
    const [a, b] = [session(one, other), session(other, one)];
    assert.equal(new TextDecoder().decode(a.devicePairSalt()), `${smaller}|${larger}`);
    assert.deepEqual(b.keyTranscript(), a.keyTranscript());
    assert.equal(b.verificationCode(), a.verificationCode());
  }
});
