import assert from "node:assert/strict";
import { test } from "node:test";
import { InMemoryPairingTrustStore, type PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { HeldTrustStore } from "../../src/ui/heldTrustStore";

const key = (fill: number) => new Uint8Array(32).fill(fill);

test("a key is held until release, then stored; later keys go straight through", () => {
  const inner = new InMemoryPairingTrustStore();
  const held = new HeldTrustStore(inner);
  assert.equal(held.save(key(1), "mac-a"), true);
  assert.equal(inner.longTermKey("mac-a"), undefined);
  assert.equal(held.isHolding, true);
  held.release();
  assert.deepEqual(inner.longTermKey("mac-a"), key(1));
  held.save(key(2), "mac-a");
  assert.deepEqual(inner.longTermKey("mac-a"), key(2));
});

test("forgetting keeps nothing, and an older stored key stays", () => {
  const inner = new InMemoryPairingTrustStore();
  inner.save(key(9), "mac-a");
  const held = new HeldTrustStore(inner);
  held.save(key(1), "mac-a");
  held.forget();
  held.release();
  assert.deepEqual(inner.longTermKey("mac-a"), key(9));
});

test("a store that refuses the released key is reported", () => {
  const refusing: PairingTrustStore = {
    longTermKey: () => undefined,
    securityVersion: () => 1n,
    save: () => false,
    remove: () => undefined,
  };
  const held = new HeldTrustStore(refusing);
  held.save(key(1), "mac-a");
  assert.equal(held.saveFailed, false);
  held.release();
  assert.equal(held.saveFailed, true);
});

test("the stored key saved again in a higher version sticks at once; another key is still held", () => {
  const inner = new InMemoryPairingTrustStore();
  inner.save(key(9), "mac-a");
  const held = new HeldTrustStore(inner);
  assert.equal(held.save(key(9), "mac-a", 2n), true);
  assert.equal(held.isHolding, false);
  assert.equal(inner.securityVersion("mac-a"), 2n);
  assert.equal(held.securityVersion("mac-a"), 2n);
  held.save(key(3), "mac-a", 2n);
  assert.equal(held.isHolding, true);
  assert.deepEqual(inner.longTermKey("mac-a"), key(9));
});
