import assert from "node:assert/strict";
import { test } from "node:test";
import { IndexedDbPairingTrustStore, trustDatabaseName } from "../../src/pairing/indexedDbTrustStore";
import { InMemoryPairingTrustStore, type PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { FakeIndexedDB } from "./fakeIndexedDB";

const key = (fill: number) => new Uint8Array(32).fill(fill);
const settled = () => new Promise((resolve) => setTimeout(resolve, 0)); // lets queued writes land

async function openStore(factory: FakeIndexedDB, onWriteFailed?: (id: string) => void): Promise<IndexedDbPairingTrustStore> {
  return IndexedDbPairingTrustStore.open({ factory: factory as unknown as IDBFactory, ...(onWriteFailed ? { onWriteFailed } : {}) });
}

// The contract every store keeps.
function saveReplaceRemove(store: PairingTrustStore): void {
  assert.equal(store.longTermKey("mac-1"), undefined);
  assert.ok(store.save(key(1), "mac-1"));
  assert.deepEqual(store.longTermKey("mac-1"), key(1));
  assert.ok(store.save(key(2), "mac-1"));
  assert.deepEqual(store.longTermKey("mac-1"), key(2));
  store.longTermKey("mac-1")!.fill(9); // callers get copies
  assert.deepEqual(store.longTermKey("mac-1"), key(2));
  store.remove("mac-1");
  assert.equal(store.longTermKey("mac-1"), undefined);
  store.remove("never-seen");
}

test("in memory: save, replace, remove", () => {
  saveReplaceRemove(new InMemoryPairingTrustStore());
});

test("IndexedDB: the same contract, and keys outlive the page", async () => {
  const factory = new FakeIndexedDB();
  const store = await openStore(factory);
  saveReplaceRemove(store);
  assert.ok(store.save(key(3), "mac-2"));
  await settled();
  const reopened = await openStore(factory);
  assert.deepEqual(reopened.longTermKey("mac-2"), key(3));
  assert.equal(reopened.longTermKey("mac-1"), undefined);
  store.remove("mac-2");
  await settled();
  assert.equal((await openStore(factory)).longTermKey("mac-2"), undefined);
});

test("IndexedDB: another tab's pairing is seen after a reload", async () => {
  const factory = new FakeIndexedDB();
  const [tab1, tab2] = [await openStore(factory), await openStore(factory)];
  tab2.save(key(4), "mac-1");
  await settled();
  assert.equal(tab1.longTermKey("mac-1"), undefined);
  await tab1.reload();
  assert.deepEqual(tab1.longTermKey("mac-1"), key(4));
});

test("IndexedDB: damaged records read as absent", async () => {
  const factory = new FakeIndexedDB();
  await openStore(factory);
  factory.put(trustDatabaseName, "trustedHosts", { deviceID: "short", key: new Uint8Array(31) });
  factory.put(trustDatabaseName, "trustedHosts", { deviceID: "text", key: "not bytes" });
  factory.put(trustDatabaseName, "trustedHosts", { deviceID: "good", key: key(5) });
  const store = await openStore(factory);
  assert.equal(store.longTermKey("short"), undefined);
  assert.equal(store.longTermKey("text"), undefined);
  assert.deepEqual(store.longTermKey("good"), key(5));
});

test("IndexedDB refused: saves say so, and failed writes are reported", async () => {
  const refusing = new FakeIndexedDB();
  refusing.failOpen = true;
  const store = await openStore(refusing);
  assert.equal(store.save(key(1), "mac-1"), false);
  assert.equal(store.longTermKey("mac-1"), undefined);

  const failing = new FakeIndexedDB();
  const failed: string[] = [];
  const writer = await openStore(failing, (id) => failed.push(id));
  failing.failWrites = true;
  assert.ok(writer.save(key(1), "mac-1"));
  await settled();
  assert.deepEqual(failed, ["mac-1"]);
});
