// The messages between the main thread's feeder and the playback worklet.

// Main thread → worklet: frames to play, in order; whether to send back what was played.
export type ToProcessor = { type: "audio"; left: Float32Array; right: Float32Array } | { type: "echo"; on: boolean };

// Worklet → main thread, every batch of about `ackFrames` played frames: how many, which spans
// were silence because nothing was queued (offset, count pairs within the batch), and, while
// echoing, the samples themselves.
export interface FromProcessor {
  type: "played";
  frames: number;
  silent: number[];
  left: Float32Array | null;
  right: Float32Array | null;
}

export const processorName = "kaldro-playback";
