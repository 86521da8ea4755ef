import { PositionRuns, type PositionRun } from "./positionRuns";

// Decoded stereo audio from the receiver to the audio output: one writer, one reader, both on
// the page's main thread (the script-processor callback, or the feeder of an audio worklet).
// Monotonic written/read counters and a count of frames asked for but not there. Beside the
// samples it keeps which stream position each queued frame came from, so that the output can
// say what it played.
export class PlaybackRing {
  static readonly channels = 2;

  readonly capacityFrames: number;
  private readonly data: Float32Array;
  private readonly positions = new PositionRuns();
  private written = 0;
  private read = 0;
  private underrun = 0;

  // The smallest power of two at least max(capacityFrames, 256).
  constructor(capacityFrames: number) {
    if (!(capacityFrames <= 1 << 24)) throw new RangeError("PlaybackRing: capacity too large");
    let capacity = 256;
    while (capacity < capacityFrames) capacity *= 2;
    this.capacityFrames = capacity;
    this.data = new Float32Array(capacity * PlaybackRing.channels);
  }

  get queuedFrames(): number {
    return this.written - this.read;
  }
  get freeFrames(): number {
    return this.capacityFrames - this.queuedFrames;
  }
  get underrunFrames(): number {
    return this.underrun;
  }
  get writtenFrames(): number {
    return this.written;
  }

  // Writes up to `frames` interleaved stereo frames; the frames written (the rest is dropped).
  // `streamPosition`: the stream position of the first frame, or null for audio that is not
  // from the stream (silence while the buffer fills).
  write(interleaved: Float32Array, frames: number, streamPosition: number | null = null): number {
    const n = Math.min(frames, this.freeFrames, Math.floor(interleaved.length / 2));
    if (n <= 0) return 0;
    const mask = this.capacityFrames - 1;
    for (let done = 0; done < n; ) {
      const slot = (this.written + done) & mask;
      const run = Math.min(n - done, this.capacityFrames - slot);
      this.data.set(interleaved.subarray(done * 2, (done + run) * 2), slot * 2);
      done += run;
    }
    this.written += n;
    this.positions.push(n, streamPosition);
    return n;
  }

  reader(): PlaybackRingReader {
    return new PlaybackRingReader(this);
  }

  // The reader's side; PlaybackRingReader is its only caller.
  readPlanarInto(left: Float32Array, right: Float32Array | null, frames: number, runs: PositionRun[] | null): number {
    if (frames <= 0) return 0;
    const available = this.written - this.read;
    const m = Math.min(frames, available);
    const mask = this.capacityFrames - 1;
    for (let i = 0; i < m; i++) {
      const slot = ((this.read + i) & mask) * 2;
      left[i] = this.data[slot] ?? 0;
      if (right !== null) right[i] = this.data[slot + 1] ?? 0;
    }
    left.fill(0, m, frames);
    right?.fill(0, m, frames);
    this.read += m;
    this.positions.take(m, runs);
    if (available < frames) {
      this.underrun += frames - m;
      if (runs !== null) PositionRuns.append(runs, frames - m, null);
    }
    return m;
  }
}

// The output's handle on a ring.
export class PlaybackRingReader {
  constructor(private readonly ring: PlaybackRing) {}

  // Copies up to `frames` frames into `left` and (when given) `right`, zero-fills the rest and
  // counts what was missing as underrun; the frames that came from the ring. When `runs` is
  // given, the stream positions of all `frames` frames are appended to it (null where the
  // frames were not from the stream).
  readPlanar(left: Float32Array, right: Float32Array | null, frames: number, runs: PositionRun[] | null = null): number {
    return this.ring.readPlanarInto(left, right, frames, runs);
  }
}
