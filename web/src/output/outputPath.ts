// How the page plays: an audio worklet where the browser offers one (a secure context), else a
// script processor on the main thread: a page opened from a LAN address over plain HTTP is not
// a secure context, and that is how phones open it.
export type OutputPath = "audioWorklet" | "scriptProcessor";

export function chooseOutputPath(environment: { isSecureContext: boolean; hasAudioWorklet: boolean }): OutputPath {
  return environment.isSecureContext && environment.hasAudioWorklet ? "audioWorklet" : "scriptProcessor";
}

// The latency the browser reports for its output, in seconds (absent figures count 0).
export interface OutputLatency {
  baseLatency: number;
  outputLatency: number;
  seconds: number; // baseLatency + outputLatency
}

export function outputLatencyOf(context: { baseLatency?: number; outputLatency?: number }): OutputLatency {
  const baseLatency = finiteOrZero(context.baseLatency);
  const outputLatency = finiteOrZero(context.outputLatency);
  return { baseLatency, outputLatency, seconds: baseLatency + outputLatency };
}

function finiteOrZero(value: number | undefined): number {
  return value !== undefined && Number.isFinite(value) ? value : 0;
}
