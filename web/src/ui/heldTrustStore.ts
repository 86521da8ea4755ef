import { constantTimeEqual } from "../pairing/constantTime";
import type { PairingTrustStore } from "../pairing/pairingTrustStore";

// The trust store as the connection sees it: the long-term key of a new pairing is held here
// until the page's user has said the codes match, and only then stored for good. The host's
// acceptance alone never makes the page keep a key: whoever answered may not be the plug-in.
export class HeldTrustStore implements PairingTrustStore {
  private pending: { key: Uint8Array; peerDeviceID: string; securityVersion: bigint } | undefined;
  private released = false;
  private lastSaveFailed = false;

  constructor(private readonly inner: PairingTrustStore) {}

  longTermKey(peerDeviceID: string): Uint8Array | undefined {
    return this.inner.longTermKey(peerDeviceID);
  }

  securityVersion(peerDeviceID: string): bigint {
    return this.inner.securityVersion(peerDeviceID);
  }

  save(key: Uint8Array, peerDeviceID: string, securityVersion = 1n): boolean {
    // The key already stored, now known to be spoken in a higher version: nothing new to
    // consent to, and the version must stick at once.
    const stored = this.inner.longTermKey(peerDeviceID);
    const same = stored !== undefined && constantTimeEqual(stored, key);
    stored?.fill(0);
    if (this.released || same) return this.store(key, peerDeviceID, securityVersion);
    this.forget();
    this.pending = { key: key.slice(), peerDeviceID, securityVersion };
    return true;
  }

  remove(peerDeviceID: string): void {
    this.inner.remove(peerDeviceID);
  }

  /** The user confirmed the code: keys are stored from now on, the held one now. */
  release(): void {
    this.released = true;
    const pending = this.pending;
    this.pending = undefined;
    if (pending !== undefined) {
      this.store(pending.key, pending.peerDeviceID, pending.securityVersion);
      pending.key.fill(0);
    }
  }

  /** The user refused or the connection ended unconfirmed: nothing is kept. */
  forget(): void {
    this.pending?.key.fill(0);
    this.pending = undefined;
  }

  get isHolding(): boolean {
    return this.pending !== undefined;
  }

  /** The key released last could not be stored. */
  get saveFailed(): boolean {
    return this.lastSaveFailed;
  }

  private store(key: Uint8Array, peerDeviceID: string, securityVersion: bigint): boolean {
    const saved = this.inner.save(key, peerDeviceID, securityVersion);
    this.lastSaveFailed = !saved;
    return saved;
  }
}
