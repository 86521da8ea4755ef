import type { PlaybackRingReader } from "../receive/playbackRing";
import { PositionRuns, type PositionRun } from "../receive/positionRuns";
import type { PlayedRecording } from "./playedRecording";
import type { FromProcessor, ToProcessor } from "./workletMessages";

// The main thread's half of the worklet path. The playback ring stays on the main thread (a
// shared ring would need a cross-origin-isolated page, which the companion's server does not
// make); the feeder reads it as a sound card would, keeping `cushionFrames` posted ahead of
// what the worklet has played, and keeps the recording from what the worklet sends back.
export interface WorkletFeederSettings {
  cushionFrames: number;
}

export class WorkletFeeder {
  private posted = 0;
  private consumed = 0; // frames the worklet took from what was posted
  private readonly sent = new PositionRuns();
  private echoing: boolean;

  constructor(
    private readonly reader: PlaybackRingReader,
    private readonly recording: PlayedRecording | null,
    private readonly settings: WorkletFeederSettings,
    private readonly post: (message: ToProcessor, transfer: Transferable[]) => void,
    private readonly beforeRead: (() => void) | null = null,
  ) {
    this.echoing = recording?.isRecording ?? false;
  }

  // Whether the worklet should start out sending back what it plays.
  get wantsEcho(): boolean {
    return this.echoing;
  }

  // Frames posted and not yet played.
  get inFlightFrames(): number {
    return this.posted - this.consumed;
  }

  // Fills the cushion once the worklet exists.
  start(): void {
    this.topUp();
  }

  // A batch the worklet played: recorded with the positions of what was posted, then the
  // cushion topped up again.
  played(message: FromProcessor): void {
    const runs: PositionRun[] = [];
    let offset = 0;
    let silentFrames = 0;
    for (let i = 0; i + 1 < message.silent.length; i += 2) {
      const at = message.silent[i] ?? 0;
      const count = message.silent[i + 1] ?? 0;
      this.sent.take(at - offset, runs);
      PositionRuns.append(runs, count, null);
      silentFrames += count;
      offset = at + count;
    }
    this.sent.take(message.frames - offset, runs);
    this.consumed += message.frames - silentFrames;
    if (this.recording !== null && message.left !== null && message.right !== null) {
      this.recording.append(message.left, message.right, message.frames, runs);
    }
    if (this.echoing && !(this.recording?.isRecording ?? false)) {
      this.echoing = false;
      this.post({ type: "echo", on: false }, []);
    }
    this.topUp();
  }

  private topUp(): void {
    const want = this.settings.cushionFrames - this.inFlightFrames;
    if (want <= 0) return;
    this.beforeRead?.();
    const left = new Float32Array(want);
    const right = new Float32Array(want);
    const runs: PositionRun[] = [];
    this.reader.readPlanar(left, right, want, runs);
    for (const run of runs) this.sent.push(run.count, run.stream);
    this.posted += want;
    this.post({ type: "audio", left, right }, [left.buffer, right.buffer]);
  }
}
