// The listening mode applied to each stereo block before it is played.
export type MonitorMode = "stereo" | "mono" | "left" | "right";

export const allMonitorModes: readonly MonitorMode[] = ["stereo", "mono", "left", "right"];

// One of the four raw values, else null.
export function monitorModeFromRawValue(text: string): MonitorMode | null {
  return (allMonitorModes as readonly string[]).includes(text) ? (text as MonitorMode) : null;
}

// Applies `mode` in place to an interleaved block; only 2-channel blocks change, a trailing odd
// sample stays as it is. Arithmetic in 32-bit float, as the library does it.
export function applyMonitorMode(mode: MonitorMode, interleaved: Float32Array, channels: number): void {
  if (channels !== 2 || mode === "stereo" || interleaved.length < 2) return;
  for (let k = 0; k + 1 < interleaved.length; k += 2) {
    const left = interleaved[k] ?? 0;
    const right = interleaved[k + 1] ?? 0;
    const value = mode === "mono" ? Math.fround(Math.fround(left + right) * 0.5) : mode === "left" ? left : right;
    interleaved[k] = value;
    interleaved[k + 1] = value;
  }
}
