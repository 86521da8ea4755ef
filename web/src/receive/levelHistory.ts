import type { LevelBin } from "../common/levelBin";

// The last `capacity` level bins of what is being heard, for a scrolling meter: a fixed ring
// written by the receiver and read by the screen.
export class LevelHistory {
  readonly capacity: number;
  private readonly bins: LevelBin[];
  private next = 0;
  private count = 0;

  constructor(capacity: number) {
    this.capacity = Math.max(capacity, 1);
    this.bins = Array.from({ length: this.capacity }, () => ({ peak: 0, rms: 0, hadGap: false }));
  }

  append(bin: LevelBin): void {
    this.bins[this.next] = { ...bin };
    this.next = (this.next + 1) % this.capacity;
    this.count = Math.min(this.capacity, this.count + 1);
  }

  // The newest min(n, stored) bins, oldest first.
  last(n: number): LevelBin[] {
    const m = Math.min(this.count, Math.max(n, 0));
    const out: LevelBin[] = [];
    for (let k = 0; k < m; k++) {
      const bin = this.bins[(((this.next - m + k) % this.capacity) + this.capacity) % this.capacity];
      if (bin !== undefined) out.push({ ...bin });
    }
    return out;
  }

  // Storage is not cleared: only what counts as stored.
  removeAll(): void {
    this.next = 0;
    this.count = 0;
  }
}
