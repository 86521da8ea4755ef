import type { LevelBin } from "../common/levelBin";

// Where the waveform's pieces go on a canvas of `width` × `height` pixels: one column per bar,
// mirrored around the middle line; the play position as an x; a tap's x as a song time.

export interface WaveformBar {
  x: number;
  width: number;
  peakTop: number;
  peakHeight: number;
  rmsTop: number;
  rmsHeight: number;
  hadGap: boolean;
}

/** Bars for the columns that hold a level; a column that was never heard has none. */
export function waveformBars(columns: readonly (LevelBin | null | undefined)[], width: number, height: number): WaveformBar[] {
  if (columns.length === 0 || !(width > 0) || !(height > 0)) return [];
  const step = width / columns.length;
  const middle = height / 2;
  const bars: WaveformBar[] = [];
  columns.forEach((column, i) => {
    if (column === null || column === undefined) return;
    // At least one pixel, so that quiet passages still read as heard.
    const peak = Math.max(1, clamp01(column.peak) * middle);
    const rms = Math.min(peak, clamp01(column.rms) * middle);
    bars.push({
      x: i * step,
      width: Math.max(1, step - (step >= 3 ? 1 : 0)),
      peakTop: middle - peak,
      peakHeight: 2 * peak,
      rmsTop: middle - rms,
      rmsHeight: 2 * rms,
      hadGap: column.hadGap,
    });
  });
  return bars;
}

/** The x of a song time; clamped to the canvas. */
export function positionX(seconds: number, lengthSeconds: number, width: number): number {
  if (!(lengthSeconds > 0) || !Number.isFinite(seconds)) return 0;
  return Math.min(width, Math.max(0, (seconds / lengthSeconds) * width));
}

/** The song time under a tap at x, within [0, length]; tenths of a second, as a seek needs no more. */
export function secondsAtX(x: number, width: number, lengthSeconds: number): number {
  if (!(width > 0) || !(lengthSeconds > 0) || !Number.isFinite(x)) return 0;
  const seconds = (Math.min(width, Math.max(0, x)) / width) * lengthSeconds;
  return Math.round(seconds * 10) / 10;
}

/** The span the waveform shows: the longest of what is known of the song, never below `minimum`. */
export function waveformLengthSeconds(known: readonly (number | undefined)[], minimum = 30): number {
  let length = minimum;
  for (const value of known) if (value !== undefined && Number.isFinite(value) && value > length) length = value;
  // A little room after the end, so that the end and the play head there stay visible.
  return length === minimum ? length : length * 1.02;
}

/** The cycle range as x positions, or undefined when off, empty or outside. */
export function cycleSpan(cycle: { isOn: boolean; startSeconds: number; endSeconds: number } | undefined, lengthSeconds: number, width: number): { x: number; width: number } | undefined {
  if (cycle === undefined || !cycle.isOn || !(cycle.endSeconds > cycle.startSeconds)) return undefined;
  const start = positionX(cycle.startSeconds, lengthSeconds, width);
  const end = positionX(cycle.endSeconds, lengthSeconds, width);
  return end > start ? { x: start, width: end - start } : undefined;
}

function clamp01(value: number): number {
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
}
