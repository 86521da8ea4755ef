import { keyBytes } from "./pairingHandshake";
import type { PairingTrustStore } from "./pairingTrustStore";

// The page's persistent trust store: one IndexedDB record per plug-in device ID. IndexedDB
// answers asynchronously while the pairing state machine asks synchronously, so the store
// loads every key when it opens (reload before each connection to see other tabs' pairings)
// and writes each change through. A save reports false when the database could not be opened
// (private browsing, storage refused); a write that fails later is reported to `onWriteFailed`.

export const trustDatabaseName = "kaldro.monitor";
const databaseVersion = 1;
const storeName = "trustedHosts";

interface KeyRecord {
  deviceID: string;
  key: Uint8Array;
  // The security version the plug-in spoke here, when above 1 (a record without it: 1).
  securityVersion?: number;
}

function isKeyRecord(value: unknown): value is KeyRecord {
  const record = value as Partial<KeyRecord> | null;
  // A record that is damaged or not 32 bytes reads as absent.
  return typeof record?.deviceID === "string" && record.key instanceof Uint8Array && record.key.length === keyBytes;
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function openDatabase(factory: IDBFactory, name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const opening = factory.open(name, databaseVersion);
    opening.onupgradeneeded = () => {
      if (!opening.result.objectStoreNames.contains(storeName)) opening.result.createObjectStore(storeName, { keyPath: "deviceID" });
    };
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(opening.error);
    opening.onblocked = () => reject(new Error("the trust database is blocked by another tab"));
  });
}

export class IndexedDbPairingTrustStore implements PairingTrustStore {
  private readonly keys = new Map<string, Uint8Array>();
  private readonly versions = new Map<string, bigint>();

  private constructor(
    private readonly database: IDBDatabase | undefined,
    private readonly onWriteFailed: (peerDeviceID: string) => void,
  ) {}

  /** Never fails: without a usable database the store keeps keys for this page's life only and saves report false. */
  static async open(
    options: { factory?: IDBFactory; name?: string; onWriteFailed?: (peerDeviceID: string) => void } = {},
  ): Promise<IndexedDbPairingTrustStore> {
    let database: IDBDatabase | undefined;
    try {
      database = await openDatabase(options.factory ?? indexedDB, options.name ?? trustDatabaseName);
    } catch {
      database = undefined;
    }
    const store = new IndexedDbPairingTrustStore(database, options.onWriteFailed ?? (() => {}));
    await store.reload();
    return store;
  }

  /** Reads every stored key again. */
  async reload(): Promise<void> {
    if (this.database === undefined) return;
    let records: unknown[];
    try {
      records = await request(this.database.transaction(storeName, "readonly").objectStore(storeName).getAll());
    } catch {
      return; // unreadable: keep what we know
    }
    for (const key of this.keys.values()) key.fill(0);
    this.keys.clear();
    this.versions.clear();
    for (const record of records) {
      if (!isKeyRecord(record)) continue;
      this.keys.set(record.deviceID, record.key.slice());
      const version = record.securityVersion;
      if (typeof version === "number" && Number.isInteger(version) && version > 1) this.versions.set(record.deviceID, BigInt(version));
    }
  }

  securityVersion(peerDeviceID: string): bigint {
    return this.keys.has(peerDeviceID) ? (this.versions.get(peerDeviceID) ?? 1n) : 1n;
  }

  longTermKey(peerDeviceID: string): Uint8Array | undefined {
    return this.keys.get(peerDeviceID)?.slice();
  }

  save(key: Uint8Array, peerDeviceID: string, securityVersion = 1n): boolean {
    if (this.database === undefined || key.length !== keyBytes) return false;
    this.keys.get(peerDeviceID)?.fill(0);
    this.keys.set(peerDeviceID, key.slice());
    this.versions.set(peerDeviceID, securityVersion);
    const record: KeyRecord = {
      deviceID: peerDeviceID,
      key: key.slice(),
      ...(securityVersion > 1n ? { securityVersion: Number(securityVersion) } : {}),
    };
    this.write(peerDeviceID, (store) => store.put(record));
    return true;
  }

  remove(peerDeviceID: string): void {
    this.keys.get(peerDeviceID)?.fill(0);
    this.keys.delete(peerDeviceID);
    this.versions.delete(peerDeviceID);
    this.write(peerDeviceID, (store) => store.delete(peerDeviceID));
  }

  private write(peerDeviceID: string, change: (store: IDBObjectStore) => IDBRequest): void {
    if (this.database === undefined) return;
    try {
      const transaction = this.database.transaction(storeName, "readwrite");
      change(transaction.objectStore(storeName));
      transaction.onerror = () => this.onWriteFailed(peerDeviceID);
      transaction.onabort = () => this.onWriteFailed(peerDeviceID);
    } catch {
      this.onWriteFailed(peerDeviceID);
    }
  }
}
