import type { LevelBin } from "../common/levelBin";

// A waveform of the song indexed by song position, built from the audio as it is heard, in
// 50 ms bins up to `maxSeconds`. A passage heard again (a new pass: the song position jumped)
// replaces what was stored for it. The per-bin arrays are allocated once and never grow.
export class SongWaveform {
  readonly sampleRate: number;
  readonly binFrames: number;
  readonly maxBins: number;
  private readonly peak: Float32Array;
  private readonly sumSquares: Float64Array;
  private readonly counts: Int32Array; // samples (frames × channels) per bin
  private readonly gap: Uint8Array;
  private readonly pass: Uint32Array; // the pass that last wrote each bin
  private currentPass = 1;
  private lastEnd: number | null = null;
  private heardEndValue = 0;

  constructor(sampleRate: number, maxSeconds: number) {
    this.sampleRate = Math.max(sampleRate, 1);
    this.binFrames = sampleRate < 20 ? 1 : Math.floor(this.sampleRate / 20);
    this.maxBins = Math.max(maxSeconds, 0) * 20;
    this.peak = new Float32Array(this.maxBins);
    this.sumSquares = new Float64Array(this.maxBins);
    this.counts = new Int32Array(this.maxBins);
    this.gap = new Uint8Array(this.maxBins);
    this.pass = new Uint32Array(this.maxBins);
  }

  // The largest song position (exclusive) ever added.
  get heardEnd(): number {
    return this.heardEndValue;
  }

  // Frames offset … offset + count − 1 of `samples` (interleaved, `channels`) are the song
  // positions song … song + count − 1.
  add(song: number, samples: Float32Array, channels: number, offset: number, count: number, hadGap: boolean): void {
    if (offset < 0 || count <= 0 || channels <= 0) return;
    if (samples.length < (offset + count) * channels) return;
    if (this.lastEnd === null || song !== this.lastEnd) this.currentPass = (this.currentPass + 1) >>> 0;
    this.lastEnd = song + count;
    let frame = song < 0 ? -song : 0; // frames before the song's start are skipped
    while (frame < count) {
      const t = song + frame;
      const b = Math.floor(t / this.binFrames);
      if (b >= this.maxBins) break; // the rest lies beyond the stored length
      const chunk = Math.min(this.binFrames * (b + 1) - t, count - frame);
      if (this.pass[b] !== this.currentPass) {
        this.pass[b] = this.currentPass;
        this.peak[b] = 0;
        this.sumSquares[b] = 0;
        this.counts[b] = 0;
        this.gap[b] = 0;
      }
      let peak = this.peak[b] ?? 0;
      let sum = this.sumSquares[b] ?? 0;
      const end = (offset + frame + chunk) * channels;
      for (let i = (offset + frame) * channels; i < end; i++) {
        const x = samples[i] ?? 0;
        const magnitude = Math.abs(x);
        if (magnitude > peak) peak = magnitude;
        sum += x * x;
      }
      this.peak[b] = peak;
      this.sumSquares[b] = sum;
      this.counts[b] = (this.counts[b] ?? 0) + chunk * channels;
      if (hadGap) this.gap[b] = 1;
      this.heardEndValue = Math.max(this.heardEndValue, t + chunk);
      frame += chunk;
    }
  }

  // `n` columns over the first `lengthSamples` song samples, or over [fromSample, toSample);
  // null where nothing of the column was heard.
  columns(n: number, span: { lengthSamples: number } | { fromSample: number; toSample: number }): (LevelBin | null)[] {
    return "lengthSamples" in span ? this.columnsOver(n, span.lengthSamples) : this.columnsBetween(n, span.fromSample, span.toSample);
  }

  reset(): void {
    this.counts.fill(0);
    this.peak.fill(0);
    this.sumSquares.fill(0);
    this.gap.fill(0);
    this.pass.fill(0);
    this.currentPass = 1;
    this.lastEnd = null;
    this.heardEndValue = 0;
  }

  private columnsOver(n: number, lengthSamples: number): (LevelBin | null)[] {
    if (n <= 0 || lengthSamples <= 0) return [];
    const g = Math.min(Math.ceil(lengthSamples / this.binFrames), this.maxBins);
    const out: (LevelBin | null)[] = [];
    for (let i = 0; i < n; i++) {
      const j = Math.floor((g * i) / n);
      const e = Math.min(g, Math.max(j + 1, Math.floor((g * (i + 1)) / n)));
      out.push(this.aggregate(j, e));
    }
    return out;
  }

  private columnsBetween(n: number, fromSample: number, toSample: number): (LevelBin | null)[] {
    if (n < 1 || fromSample >= toSample) return [];
    const start = Math.max(fromSample, 0) / this.binFrames;
    const end = Math.max(toSample, 0) / this.binFrames;
    const out: (LevelBin | null)[] = new Array<LevelBin | null>(n).fill(null);
    if (end <= start) return out;
    const span = end - start;
    for (let i = 0; i < n; i++) {
      const j = Math.floor((i * span) / n + start);
      if (j >= this.maxBins) break;
      const e = Math.min(this.maxBins, Math.max(Math.floor(((i + 1) * span) / n + start), j + 1));
      out[i] = this.aggregate(j, e);
    }
    return out;
  }

  private aggregate(from: number, to: number): LevelBin | null {
    let peak = 0;
    let squares = 0;
    let samples = 0;
    let gap = false;
    let heard = false;
    for (let b = from; b < to; b++) {
      const count = this.counts[b] ?? 0;
      if (count <= 0) continue;
      heard = true;
      peak = Math.max(peak, this.peak[b] ?? 0);
      squares += this.sumSquares[b] ?? 0;
      samples += count;
      gap = gap || this.gap[b] === 1;
    }
    if (!heard) return null;
    return { peak, rms: Math.fround(Math.sqrt(squares / Math.max(samples, 1))), hadGap: gap };
  }
}
