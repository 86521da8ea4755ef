import type { LevelBin } from "../common/levelBin";

// Builds level bins of `binFrames` frames from pulled blocks; a bin can span several blocks
// and carries the gap mark of every pull that touched it. Owned by its writer.
export class LevelAccumulator {
  readonly binFrames: number;
  private framesInBin = 0;
  private peak = 0; // 32-bit float
  private sumSquares = 0;
  private gap = false;

  constructor(binFrames: number) {
    this.binFrames = binFrames < 1 ? 1 : binFrames;
  }

  // Adds `frames` interleaved frames of `channels` ≥ 1 channels; `hadGap`: the pull that
  // produced them had gap frames. Calls `emit` for every bin completed.
  add(interleaved: Float32Array, frames: number, channels: number, hadGap: boolean, emit: (bin: LevelBin) => void): void {
    if (channels < 1 || frames <= 0) return;
    let done = 0;
    while (done < frames) {
      const chunk = Math.min(frames - done, this.binFrames - this.framesInBin);
      if (hadGap) this.gap = true;
      const end = (done + chunk) * channels;
      for (let i = done * channels; i < end; i++) {
        const x = interleaved[i] ?? 0;
        const magnitude = Math.abs(x);
        if (magnitude > this.peak) this.peak = magnitude;
        this.sumSquares += x * x;
      }
      this.framesInBin += chunk;
      done += chunk;
      if (this.framesInBin === this.binFrames) {
        const rms = Math.fround(Math.sqrt(this.sumSquares / (this.binFrames * channels)));
        emit({ peak: this.peak, rms, hadGap: this.gap });
        this.framesInBin = 0;
        this.peak = 0;
        this.sumSquares = 0;
        this.gap = false;
      }
    }
  }
}
