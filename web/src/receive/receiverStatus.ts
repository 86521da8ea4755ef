// What the receiver reports to its owner.

export type ReceiverState =
  | { kind: "connecting" }
  | { kind: "subscribed" }
  | { kind: "stopped" }
  | { kind: "failed"; message: string };

export interface ReceiverStats {
  packetsReceived: number;
  duplicates: number;
  late: number;
  rejected: number;
  gapFrames: number; // silence played for audio that never came (losses)
  skippedFrames: number;
  trimmedFrames: number;
  waitingFrames: number;
  nacksSent: number;
  bufferedMilliseconds: number; // the jitter buffer's fill
  isPlaying: boolean;
  secondsSinceLastPacket: number | null;
}

// Where the song is at the ring's read head, and whether the workstation's transport rolls.
export interface PlayState {
  songSample: number | null;
  logicPlaying: boolean;
}

export function zeroStats(): ReceiverStats {
  return {
    packetsReceived: 0,
    duplicates: 0,
    late: 0,
    rejected: 0,
    gapFrames: 0,
    skippedFrames: 0,
    trimmedFrames: 0,
    waitingFrames: 0,
    nacksSent: 0,
    bufferedMilliseconds: 0,
    isPlaying: false,
    secondsSinceLastPacket: null,
  };
}

export function sameStats(a: ReceiverStats, b: ReceiverStats): boolean {
  return (Object.keys(a) as (keyof ReceiverStats)[]).every((key) => a[key] === b[key]);
}

export function sameState(a: ReceiverState, b: ReceiverState): boolean {
  return a.kind === b.kind && (a.kind !== "failed" || b.kind !== "failed" || a.message === b.message);
}
