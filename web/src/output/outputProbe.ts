import type { AudioOutput } from "./audioOutput";
import type { OutputLatency, OutputPath } from "./outputPath";
import type { RecordingSnapshot } from "./playedRecording";

// A small object a browser test reaches with page.evaluate: the output's path, the browser's
// latency figures and what was played (typed arrays travel bit for bit).
export interface OutputProbe {
  path(): OutputPath;
  sampleRate: number;
  latency(): OutputLatency;
  recording(): RecordingSnapshot;
}

export function publishOutputProbe(output: AudioOutput, name = "kaldroOutput", target: object = globalThis): OutputProbe {
  const probe: OutputProbe = {
    path: () => output.path(),
    sampleRate: output.sampleRate,
    latency: () => output.latency(),
    recording: () => output.recording(),
  };
  (target as Record<string, unknown>)[name] = probe;
  return probe;
}
