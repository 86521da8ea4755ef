import { seeded } from "../random";
import type { VirtualTime } from "./virtualTime";

// How one direction of the path treats datagrams.
export interface Impairment {
  loss?: number; // probability that a loss burst starts
  meanBurst?: number; // datagrams lost per burst, on average
  duplicate?: number;
  delayMs?: number;
  jitterMs?: number; // extra delay, uniform in [0, jitter): reorders
  spike?: number; // probability of a stall…
  spikeMs?: number; // …that holds a datagram back this long
  spare?: (datagram: Uint8Array) => boolean; // never lost
  seed?: number;
}

// One direction of a datagram path on virtual time.
export class SimulatedPath {
  delivered = 0;
  dropped = 0;
  private burstLeft = 0;
  private random: ReturnType<typeof seeded>;

  constructor(
    private readonly time: VirtualTime,
    private readonly deliver: (datagram: Uint8Array) => void,
    private impairment: Impairment = {},
  ) {
    this.random = seeded(impairment.seed ?? 1);
  }

  impair(impairment: Impairment): void {
    this.impairment = impairment;
    this.random = seeded(impairment.seed ?? 1);
  }

  send(datagram: Uint8Array): void {
    const i = this.impairment;
    const copy = datagram.slice();
    if (!(i.spare?.(copy) ?? false)) {
      if (this.burstLeft === 0 && this.random.next() < (i.loss ?? 0)) {
        this.burstLeft = Math.max(1, Math.round(this.random.between(0.5, 2 * (i.meanBurst ?? 1) - 0.5)));
      }
      if (this.burstLeft > 0) {
        this.burstLeft--;
        this.dropped++;
        return;
      }
    }
    const copies = this.random.next() < (i.duplicate ?? 0) ? 2 : 1;
    for (let n = 0; n < copies; n++) {
      let delay = (i.delayMs ?? 0.5) + this.random.next() * (i.jitterMs ?? 0);
      if (this.random.next() < (i.spike ?? 0)) delay += i.spikeMs ?? 0;
      this.time.after(delay, () => {
        this.delivered++;
        this.deliver(copy);
      });
    }
  }
}
