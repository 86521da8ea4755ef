import { hasAtMostCharacters } from "./characters";
import type { LevelBin } from "../common/levelBin";

// A waveform picture of a stretch of song time: one peak byte and one RMS byte per bin of
// `binSeconds`, byte b standing for level b / 255.
export interface Overview {
  projectName?: string;
  track?: bigint; // 1…9999; absent for the whole song
  trackName?: string;
  sourceStamp?: number;
  startSeconds: number;
  binSeconds: number;
  peaks: Uint8Array;
  rms: Uint8Array;
}

export const maxOverviewBins = 15000;
const maxNameCharacters = 512;

export function isValidOverview(o: Overview): boolean {
  if (!Number.isFinite(o.binSeconds) || !(o.binSeconds > 0.001)) return false;
  if (!Number.isFinite(o.startSeconds) || !(o.startSeconds >= 0)) return false;
  if (o.peaks.length !== o.rms.length || o.peaks.length === 0 || o.peaks.length > maxOverviewBins) return false;
  if (o.projectName !== undefined && !hasAtMostCharacters(o.projectName, maxNameCharacters)) return false;
  if (o.track !== undefined && (o.track < 1n || o.track > 9999n)) return false;
  if (o.trackName !== undefined && !hasAtMostCharacters(o.trackName, maxNameCharacters)) return false;
  if (o.sourceStamp !== undefined && !Number.isFinite(o.sourceStamp)) return false;
  return true;
}

export function overviewEndSeconds(o: Overview): number {
  return o.startSeconds + o.peaks.length * o.binSeconds;
}

// floor/ceil results as integers, saturating as the library's 64-bit conversion does.
function saturated(value: number): number {
  if (Number.isNaN(value)) return 0;
  if (value <= -9.0e18) return -Number.MAX_VALUE;
  if (value >= 9.0e18) return Number.MAX_VALUE;
  return Math.trunc(value);
}

/**
 * The bins resampled onto `count` equal columns over song time [from, to): undefined where a
 * column does not overlap the overview; empty for a bad request or an invalid overview.
 */
export function overviewColumns(o: Overview, count: number, from: number, to: number): (LevelBin | undefined)[] {
  if (!(count > 0) || !(from < to) || !Number.isFinite(from) || !Number.isFinite(to) || !isValidOverview(o)) return [];
  const result: (LevelBin | undefined)[] = new Array<LevelBin | undefined>(count).fill(undefined);
  const n = o.peaks.length;
  const span = to - from;
  const total = o.binSeconds * n;
  for (let i = 0; i < count; i += 1) {
    const colStart = from + (i / count) * span - o.startSeconds;
    const colEnd = from + ((i + 1) / count) * span - o.startSeconds;
    if (!(colEnd > 0 && colStart < total)) continue;
    const first = Math.max(0, saturated(Math.floor(colStart / o.binSeconds)));
    const last = saturated(Math.ceil(colEnd / o.binSeconds));
    const end = Math.min(n, Math.max(first + 1, last));
    if (first >= end) continue;
    let peak = 0;
    let squares = 0;
    for (let b = first; b < end; b += 1) {
      peak = Math.max(peak, o.peaks[b]!);
      const level = o.rms[b]! / 255.0;
      squares += level * level;
    }
    result[i] = { peak: Math.fround(peak / 255), rms: Math.fround(Math.sqrt(squares / (end - first))), hadGap: false };
  }
  return result;
}
