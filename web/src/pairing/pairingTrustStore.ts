// One long-term key (32 bytes) per peer device ID, with the highest security version that peer
// has spoken here: a peer once met in version 2 is never again accepted in version 1. Keys go in
// and come out as copies, so a caller may wipe its own.
export interface PairingTrustStore {
  longTermKey(peerDeviceID: string): Uint8Array | undefined;
  /** 1 for a peer stored without a higher version, and for one not stored at all. */
  securityVersion(peerDeviceID: string): bigint;
  /** True if the key and version are stored (replacing any earlier ones). */
  save(key: Uint8Array, peerDeviceID: string, securityVersion?: bigint): boolean;
  remove(peerDeviceID: string): void;
}

/** Keys in memory only: tests, or a page that must not persist. */
export class InMemoryPairingTrustStore implements PairingTrustStore {
  private readonly keys = new Map<string, { key: Uint8Array; securityVersion: bigint }>();

  longTermKey(peerDeviceID: string): Uint8Array | undefined {
    return this.keys.get(peerDeviceID)?.key.slice();
  }

  securityVersion(peerDeviceID: string): bigint {
    return this.keys.get(peerDeviceID)?.securityVersion ?? 1n;
  }

  save(key: Uint8Array, peerDeviceID: string, securityVersion = 1n): boolean {
    this.keys.get(peerDeviceID)?.key.fill(0);
    this.keys.set(peerDeviceID, { key: key.slice(), securityVersion });
    return true;
  }

  remove(peerDeviceID: string): void {
    this.keys.get(peerDeviceID)?.key.fill(0);
    this.keys.delete(peerDeviceID);
  }
}
