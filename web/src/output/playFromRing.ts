import type { PlaybackRingReader } from "../receive/playbackRing";
import type { PositionRun } from "../receive/positionRuns";
import type { PlayedRecording } from "./playedRecording";

// One output callback: fills `left` and `right` (the whole of both) from the ring, silence
// where it runs short, and keeps what was played. The script-processor path calls it for
// every buffer; the worklet feeder for every block it sends.
export function playFromRing(
  reader: PlaybackRingReader,
  left: Float32Array,
  right: Float32Array,
  recording: PlayedRecording | null,
): PositionRun[] {
  const runs: PositionRun[] = [];
  reader.readPlanar(left, right, left.length, runs);
  recording?.append(left, right, left.length, runs);
  return runs;
}
