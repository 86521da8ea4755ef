import { PositionRuns, type PositionRun } from "../receive/positionRuns";

// What the output played, sample for sample, from the first frame of the stream on, up to a
// bound: tests compare it with what the sender sent. Frames before the stream's first frame
// (silence while the buffer fills) are not kept.
export interface RecordingSnapshot {
  sampleRate: number;
  startPosition: number | null; // the stream position of left[0] and right[0]
  frames: number;
  left: Float32Array;
  right: Float32Array;
  // Stream positions across the recording, in order (null: silence not from the stream, such
  // as an underrun's). One run means the recording is one contiguous stretch of the stream.
  runs: PositionRun[];
  complete: boolean; // the bound was reached
}

export class PlayedRecording {
  readonly sampleRate: number;
  readonly capacityFrames: number;
  private readonly left: Float32Array;
  private readonly right: Float32Array;
  private frames = 0;
  private startPosition: number | null = null;
  private readonly runs: PositionRun[] = [];

  constructor(sampleRate: number, seconds: number) {
    this.sampleRate = sampleRate;
    this.capacityFrames = Math.max(0, Math.floor(sampleRate * seconds));
    this.left = new Float32Array(this.capacityFrames);
    this.right = new Float32Array(this.capacityFrames);
  }

  // Whether appending still changes anything (positions are worth computing).
  get isRecording(): boolean {
    return this.frames < this.capacityFrames;
  }

  // `frames` played frames; `runs` gives the stream positions of exactly those frames.
  append(left: Float32Array, right: Float32Array, frames: number, runs: readonly PositionRun[]): void {
    let offset = 0;
    for (const run of runs) {
      if (!this.isRecording || offset >= frames) return;
      let count = Math.min(run.count, frames - offset);
      const stream = run.stream;
      if (this.startPosition === null) {
        if (stream === null) {
          offset += count;
          continue;
        }
        this.startPosition = stream;
      }
      count = Math.min(count, this.capacityFrames - this.frames);
      this.left.set(left.subarray(offset, offset + count), this.frames);
      this.right.set(right.subarray(offset, offset + count), this.frames);
      PositionRuns.append(this.runs, count, stream);
      this.frames += count;
      offset += count;
    }
  }

  snapshot(): RecordingSnapshot {
    return {
      sampleRate: this.sampleRate,
      startPosition: this.startPosition,
      frames: this.frames,
      left: this.left.slice(0, this.frames),
      right: this.right.slice(0, this.frames),
      runs: this.runs.map((run) => ({ ...run })),
      complete: this.capacityFrames > 0 && !this.isRecording,
    };
  }
}
