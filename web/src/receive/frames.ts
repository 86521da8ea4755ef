// Durations to frame counts, as the library computes them.

// Halves away from zero (the jitter buffer's millisecond settings).
export function roundHalfAwayFromZero(value: number): number {
  return Math.sign(value) * Math.round(Math.abs(value));
}

// Whole frames in `ms` milliseconds at `sampleRate`, rounded down (the ring's goal).
export function framesIn(ms: number, sampleRate: number): number {
  return Math.floor(sampleRate * (ms / 1000));
}
