// One long-term key (32 bytes) per peer device ID. Keys go in and come out as copies, so a
// caller may wipe its own.
export interface PairingTrustStore {
  longTermKey(peerDeviceID: string): Uint8Array | undefined;
  /** True if the key is stored (replacing any earlier one). */
  save(key: Uint8Array, peerDeviceID: string): boolean;
  remove(peerDeviceID: string): void;
}

/** Keys in memory only: tests, or a page that must not persist. */
export class InMemoryPairingTrustStore implements PairingTrustStore {
  private readonly keys = new Map<string, Uint8Array>();

  longTermKey(peerDeviceID: string): Uint8Array | undefined {
    return this.keys.get(peerDeviceID)?.slice();
  }

  save(key: Uint8Array, peerDeviceID: string): boolean {
    this.keys.get(peerDeviceID)?.fill(0);
    this.keys.set(peerDeviceID, key.slice());
    return true;
  }

  remove(peerDeviceID: string): void {
    this.keys.get(peerDeviceID)?.fill(0);
    this.keys.delete(peerDeviceID);
  }
}
