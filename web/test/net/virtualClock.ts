import type { Clock } from "../../src/net/clock";

// Time that moves only when the test says so; also the event loop of in-memory streams, whose
// deliveries are zero-delay tasks, so nothing runs re-entrantly inside a send.
export class VirtualClock implements Clock {
  private time = 0;
  private sequence = 0;
  private tasks: { at: number; order: number; action: () => void; cancelled: boolean }[] = [];

  now(): number {
    return this.time;
  }

  after(milliseconds: number, action: () => void): () => void {
    const task = { at: this.time + Math.max(0, milliseconds), order: this.sequence++, action, cancelled: false };
    this.tasks.push(task);
    return () => {
      task.cancelled = true;
    };
  }

  /** Runs everything due now, including what that schedules for now. */
  runUntilIdle(): void {
    this.advance(0);
  }

  /** Moves time forward, running each task at its own time in order. */
  advance(milliseconds: number): void {
    const end = this.time + milliseconds;
    for (;;) {
      this.tasks = this.tasks.filter((task) => !task.cancelled);
      const next = this.tasks.filter((task) => task.at <= end).sort((a, b) => a.at - b.at || a.order - b.order)[0];
      if (next === undefined) break;
      this.tasks.splice(this.tasks.indexOf(next), 1);
      this.time = next.at;
      next.action();
    }
    this.time = end;
  }

  get pendingCount(): number {
    return this.tasks.filter((task) => !task.cancelled).length;
  }
}
