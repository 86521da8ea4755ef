import type { Cancellable, Scheduler } from "../../../src/receive/scheduler";

// Simulated time: nothing happens until a test advances it, and then everything that falls due
// runs in order of its time (ties in order of scheduling). Time-outs of any length run at once.
export class VirtualTime implements Scheduler {
  private time = 0;
  private order = 0;
  private due: { at: number; order: number; run: () => void; cancelled: boolean }[] = [];

  now(): number {
    return this.time;
  }

  after(ms: number, run: () => void): Cancellable {
    const entry = { at: this.time + Math.max(ms, 0), order: this.order++, run, cancelled: false };
    this.due.push(entry);
    return { cancel: () => void (entry.cancelled = true) };
  }

  every(firstAfterMs: number, intervalMs: number, action: () => void): Cancellable {
    let current: Cancellable | null = null;
    let cancelled = false;
    const fire = () => {
      if (cancelled) return;
      current = this.after(intervalMs, fire);
      action();
    };
    current = this.after(firstAfterMs, fire);
    return {
      cancel: () => {
        cancelled = true;
        current?.cancel();
      },
    };
  }

  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const next = this.nextDue(end);
      if (next === null) break;
      this.time = next.at;
      if (!next.cancelled) next.run();
    }
    this.time = end;
  }

  private nextDue(end: number): { at: number; run: () => void; cancelled: boolean } | null {
    let best = -1;
    for (let i = 0; i < this.due.length; i++) {
      const entry = this.due[i];
      const chosen = this.due[best];
      if (entry === undefined || entry.at > end) continue;
      if (chosen === undefined || entry.at < chosen.at || (entry.at === chosen.at && entry.order < chosen.order)) best = i;
    }
    if (best < 0) return null;
    return this.due.splice(best, 1)[0] ?? null;
  }
}
