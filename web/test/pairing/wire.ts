import type { ControlMessage } from "../../src/control/controlMessage";
import { PairingCoordinator } from "../../src/pairing/pairingCoordinator";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import type { PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { HostCoordinator } from "./hostCoordinator";

// The page's coordinator and a host's, wired back to back: every reply goes to the other side,
// in order. Security version 1 on both sides unless a test asks for more.
export class Wire {
  readonly guest: PairingCoordinator;
  readonly host: HostCoordinator;
  readonly deliveredAtGuest: ControlMessage[] = [];
  readonly crossed: [toHost: boolean, message: ControlMessage][] = [];

  constructor(
    hostStore: PairingTrustStore,
    guestStore: PairingTrustStore,
    holdsProof = false,
    versions: { host?: bigint; guest?: bigint; allowLegacyPairing?: boolean } = {},
  ) {
    this.host = new HostCoordinator(new PairingHandshake("mac-1", "Studio", "mac", undefined, versions.host ?? 1n), hostStore, holdsProof);
    this.guest = new PairingCoordinator(new PairingHandshake("web-1", "Page", "web", undefined, versions.guest ?? 1n), guestStore, {
      allowLegacyPairing: versions.allowLegacyPairing,
    });
  }

  pump(queue: [toHost: boolean, message: ControlMessage][]): void {
    for (let next = queue.shift(); next !== undefined; next = queue.shift()) {
      const [toHost, message] = next;
      this.crossed.push([toHost, message]);
      const reception = toHost ? this.host.receive(message) : this.guest.receive(message);
      for (const reply of reception.replies) queue.push([!toHost, reply]);
      if (!toHost && reception.delivered !== undefined) this.deliveredAtGuest.push(reception.delivered);
    }
  }

  open(): void {
    this.pump([
      ...this.host.openingMessages().map((m): [boolean, ControlMessage] => [false, m]),
      ...this.guest.openingMessages().map((m): [boolean, ControlMessage] => [true, m]),
    ]);
  }

  confirm(accepted: boolean): void {
    this.pump(this.host.confirm(accepted).map((m): [boolean, ControlMessage] => [false, m]));
  }
}
