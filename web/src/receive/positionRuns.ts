// Which stream position each frame of a FIFO of audio came from, kept as runs: `count` frames
// starting at stream position `stream`, or null for frames that are not from the stream.
export interface PositionRun {
  count: number;
  stream: number | null;
}

export class PositionRuns {
  private runs: PositionRun[] = [];
  private head = 0;

  // Appends a run to `list`, merged into the last one when it continues it.
  static append(list: PositionRun[], count: number, stream: number | null): void {
    if (count <= 0) return;
    const last = list[list.length - 1];
    if (last !== undefined && continues(last, stream)) {
      last.count += count;
      return;
    }
    list.push({ count, stream });
  }

  get queuedFrames(): number {
    let frames = 0;
    for (let i = this.head; i < this.runs.length; i++) frames += this.runs[i]?.count ?? 0;
    return frames;
  }

  push(count: number, stream: number | null): void {
    if (count <= 0) return;
    const last = this.runs[this.runs.length - 1];
    if (this.runs.length > this.head && last !== undefined && continues(last, stream)) {
      last.count += count;
      return;
    }
    this.runs.push({ count, stream });
  }

  // Removes the oldest `count` frames; appends their runs to `out` when given.
  take(count: number, out: PositionRun[] | null): void {
    let left = count;
    while (left > 0 && this.head < this.runs.length) {
      const run = this.runs[this.head];
      if (run === undefined) break;
      const n = Math.min(left, run.count);
      if (out !== null) PositionRuns.append(out, n, run.stream);
      run.count -= n;
      if (run.stream !== null) run.stream += n;
      left -= n;
      if (run.count === 0) this.head++;
    }
    // Compact now and then rather than shifting on every take.
    if (this.head > 64 && this.head * 2 > this.runs.length) {
      this.runs = this.runs.slice(this.head);
      this.head = 0;
    }
  }
}

function continues(run: PositionRun, stream: number | null): boolean {
  if (run.stream === null || stream === null) return run.stream === stream;
  return run.stream + run.count === stream;
}
