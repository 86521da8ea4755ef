// The level meter's scale, as the plug-in's panel draws it: 40 segments from −60 to 0 dB, lit
// when the level exceeds a segment's top minus 1.5 dB; red above −3 dB, yellow above −12 dB.

export const meterSegments = 40;
export const meterFloorDb = -60;
export const meterScaleLabels = ["-60", "-50", "-40", "-30", "-20", "-10", "0 dB"] as const;

export type SegmentColour = "green" | "yellow" | "red";

/** The dB value segment i (0 … 39) stands for: −58.5, −57, … , 0. */
export function segmentTop(i: number): number {
  return ((i + 1) * -meterFloorDb) / meterSegments + meterFloorDb;
}

export function segmentColour(i: number): SegmentColour {
  const top = segmentTop(i);
  return top > -3 ? "red" : top > -12 ? "yellow" : "green";
}

/** How many segments a level lights (they light from the left). */
export function litSegments(levelDb: number): number {
  let lit = 0;
  for (let i = 0; i < meterSegments; i++) if (levelDb > segmentTop(i) - 1.5) lit = i + 1;
  return lit;
}

/** Linear peak (1.0 = full scale) in dB; silence and nonsense read as −∞. */
export function decibels(peak: number): number {
  return peak > 0 && Number.isFinite(peak) ? 20 * Math.log10(peak) : -Infinity;
}

// How the needle moves: it jumps up to a new peak at once and falls at a fixed rate, and a hold
// mark stays at the highest recent peak for a while. Time comes from the caller (the frame's
// timestamp), so tests step it.
export class MeterBallistics {
  static readonly fallDbPerSecond = 24;
  static readonly holdMilliseconds = 1500;

  private shown = -Infinity;
  private held = -Infinity;
  private heldAt = 0;
  private last: number | undefined;

  /** The peak measured since the last update, at `now` (milliseconds). */
  update(peakDb: number, now: number): void {
    const elapsed = this.last === undefined ? 0 : Math.max(0, now - this.last);
    this.last = now;
    const fallen = this.shown - (MeterBallistics.fallDbPerSecond * elapsed) / 1000;
    this.shown = Math.max(peakDb, fallen < meterFloorDb ? -Infinity : fallen);
    if (peakDb >= this.held || now - this.heldAt > MeterBallistics.holdMilliseconds) {
      this.held = peakDb;
      this.heldAt = now;
    }
  }

  get levelDb(): number {
    return this.shown;
  }
  get holdDb(): number {
    return this.held;
  }
}
