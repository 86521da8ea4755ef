import type { PlaybackRing } from "../receive/playbackRing";
import { chooseOutputPath, outputLatencyOf, type OutputLatency, type OutputPath } from "./outputPath";
import { PlayedRecording, type RecordingSnapshot } from "./playedRecording";
import { playFromRing } from "./playFromRing";
import { WorkletFeeder } from "./workletFeeder";
import { processorName, type FromProcessor, type ToProcessor } from "./workletMessages";
import { workletProcessorSource } from "./workletProcessorSource";

// Playback through Web Audio at the stream's sample rate. Thin glue: what to read and when,
// and the recording, live in playFromRing, WorkletFeeder and PlayedRecording.
//
// `startAudioOutput` must run inside the handler of a user's tap: phones let a page make sound
// only from there. It creates and resumes the context synchronously; the script-processor path
// plays at once, the worklet path once its module has loaded (`ready`), falling back to the
// script processor if it cannot load.

export interface AudioOutputOptions {
  sampleRate: number;
  ring: PlaybackRing;
  // Called before each read of the ring, e.g. the receiver's pump, so that a throttled timer
  // cannot starve the output.
  beforeRead?: () => void;
  recordSeconds?: number; // what is kept of the played audio; 0 keeps nothing
  scriptProcessorFrames?: number; // a power of two, 256 … 16384
  workletCushionMs?: number; // posted ahead of the worklet
  workletAckFrames?: number; // the worklet reports every this many frames
  path?: OutputPath; // forces a path (where it exists)
}

export interface AudioOutput {
  readonly context: AudioContext;
  readonly sampleRate: number;
  readonly ready: Promise<void>;
  path(): OutputPath;
  // The frames taken from the ring at once: hand it to the receiver as `outputPeriodFrames`.
  periodFrames(): number;
  latency(): OutputLatency;
  recording(): RecordingSnapshot;
  resume(): Promise<void>;
  close(): Promise<void>;
}

export const outputDefaults = {
  recordSeconds: 30,
  scriptProcessorFrames: 1024,
  workletCushionMs: 40,
  workletAckFrames: 256,
} as const;

export class AudioOutputError extends Error {}

type ContextConstructor = new (options?: AudioContextOptions) => AudioContext;

export function startAudioOutput(options: AudioOutputOptions): AudioOutput {
  const scope = globalThis as unknown as { AudioContext?: ContextConstructor; webkitAudioContext?: ContextConstructor };
  const Context = scope.AudioContext ?? scope.webkitAudioContext;
  if (Context === undefined) throw new AudioOutputError("this browser has no Web Audio");
  const context = new Context({ sampleRate: options.sampleRate, latencyHint: "interactive" });
  if (context.sampleRate !== options.sampleRate) {
    void context.close();
    throw new AudioOutputError(`this browser cannot play at ${options.sampleRate} Hz`);
  }
  void context.resume().catch(() => undefined);
  unlock(context);

  const recording = new PlayedRecording(context.sampleRate, options.recordSeconds ?? outputDefaults.recordSeconds);
  const reader = options.ring.reader();
  const beforeRead = options.beforeRead ?? null;
  const scriptFrames = options.scriptProcessorFrames ?? outputDefaults.scriptProcessorFrames;
  const ackFrames = options.workletAckFrames ?? outputDefaults.workletAckFrames;
  let path: OutputPath =
    options.path ??
    chooseOutputPath({
      isSecureContext: (globalThis as { isSecureContext?: boolean }).isSecureContext === true,
      hasAudioWorklet: (context as Partial<AudioContext>).audioWorklet !== undefined,
    });
  let nodes: AudioNode[] = [];

  const useScriptProcessor = () => {
    path = "scriptProcessor";
    // One input: some browsers never call a processor without one.
    const node = context.createScriptProcessor(scriptFrames, 1, 2);
    node.onaudioprocess = (event) => {
      beforeRead?.();
      const out = event.outputBuffer;
      playFromRing(reader, out.getChannelData(0), out.getChannelData(out.numberOfChannels > 1 ? 1 : 0), recording);
    };
    node.connect(context.destination);
    nodes = [node];
  };

  const useWorklet = async () => {
    const url = URL.createObjectURL(new Blob([workletProcessorSource], { type: "text/javascript" }));
    try {
      await context.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    const cushionFrames = Math.round((context.sampleRate * (options.workletCushionMs ?? outputDefaults.workletCushionMs)) / 1000);
    const node = new AudioWorkletNode(context, processorName, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { ackFrames, echo: recording.isRecording },
    });
    const post = (message: ToProcessor, transfer: Transferable[]) => node.port.postMessage(message, transfer);
    const feeder = new WorkletFeeder(reader, recording, { cushionFrames }, post, beforeRead);
    node.port.onmessage = (event: MessageEvent<FromProcessor>) => feeder.played(event.data);
    node.connect(context.destination);
    nodes = [node];
    feeder.start();
  };

  let ready: Promise<void>;
  if (path === "audioWorklet") {
    ready = useWorklet().catch(() => useScriptProcessor());
  } else {
    useScriptProcessor();
    ready = Promise.resolve();
  }

  return {
    context,
    sampleRate: context.sampleRate,
    ready,
    path: () => path,
    periodFrames: () => (path === "scriptProcessor" ? scriptFrames : ackFrames),
    latency: () => outputLatencyOf(context),
    recording: () => recording.snapshot(),
    resume: () => context.resume(),
    close: async () => {
      for (const node of nodes) node.disconnect();
      nodes = [];
      await context.close();
    },
  };
}

// Some phones keep a context silent until a buffer has been started within the tap itself.
function unlock(context: AudioContext): void {
  const source = context.createBufferSource();
  source.buffer = context.createBuffer(1, 1, context.sampleRate);
  source.connect(context.destination);
  source.start();
}
