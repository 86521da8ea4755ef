// The part of IndexedDB the trust store uses, in memory: databases with object stores keyed by
// a key path, values structured-cloned, every answer a later task. `failOpen` and
// `failWrites` make the browser refuse.
type Handler = ((this: unknown) => void) | null;

class FakeRequest<T> {
  result: T | undefined;
  error: Error | null = null;
  onsuccess: Handler = null;
  onerror: Handler = null;
  onupgradeneeded: Handler = null;
  onblocked: Handler = null;
}

class FakeDatabase {
  readonly stores = new Map<string, { keyPath: string; records: Map<string, unknown> }>();
  readonly objectStoreNames = { contains: (name: string) => this.stores.has(name) };
  constructor(private readonly factory: FakeIndexedDB) {}

  createObjectStore(name: string, options: { keyPath: string }): void {
    this.stores.set(name, { keyPath: options.keyPath, records: new Map() });
  }

  transaction(name: string, mode: "readonly" | "readwrite") {
    const store = this.stores.get(name);
    if (store === undefined) throw new Error("no such store");
    const factory = this.factory;
    const transaction = {
      oncomplete: null as Handler,
      onerror: null as Handler,
      onabort: null as Handler,
      objectStore: () => ({
        getAll: () => later(() => [...store.records.values()].map((value) => structuredClone(value))),
        put: (value: Record<string, unknown>) => write(() => store.records.set(String(value[store.keyPath]), structuredClone(value))),
        delete: (key: string) => write(() => store.records.delete(key)),
      }),
    };
    function write(change: () => void) {
      if (mode !== "readwrite") throw new Error("read-only transaction");
      if (factory.failWrites) {
        setTimeout(() => transaction.onerror?.call(transaction));
        return new FakeRequest();
      }
      return later(() => {
        change();
        setTimeout(() => transaction.oncomplete?.call(transaction));
      });
    }
    return transaction;
  }
}

function later<T>(answer: () => T): FakeRequest<T> {
  const request = new FakeRequest<T>();
  setTimeout(() => {
    request.result = answer();
    request.onsuccess?.call(request);
  });
  return request;
}

export class FakeIndexedDB {
  failOpen = false;
  failWrites = false;
  private readonly databases = new Map<string, FakeDatabase>();

  open(name: string): FakeRequest<FakeDatabase> {
    const request = new FakeRequest<FakeDatabase>();
    setTimeout(() => {
      if (this.failOpen) {
        request.error = new Error("storage refused");
        return request.onerror?.call(request);
      }
      let database = this.databases.get(name);
      request.result = database ?? new FakeDatabase(this);
      if (database === undefined) {
        database = request.result;
        this.databases.set(name, database);
        request.onupgradeneeded?.call(request);
      }
      request.onsuccess?.call(request);
    });
    return request;
  }

  /** Replaces a stored record as a damaged or foreign writer might. */
  put(name: string, store: string, record: unknown): void {
    const db = this.databases.get(name)!;
    const target = db.stores.get(store)!;
    target.records.set(String((record as Record<string, unknown>)[target.keyPath]), record);
  }
}
