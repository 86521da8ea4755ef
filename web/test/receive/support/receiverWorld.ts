import { AudioReceiver, type AudioReceiverOptions } from "../../../src/receive/audioReceiver";
import { PlaybackRing } from "../../../src/receive/playbackRing";
import type { ReceiverState, ReceiverStats } from "../../../src/receive/receiverStatus";
import type { ReceiverTuning } from "../../../src/receive/receiverTuning";
import { SimulatedPath } from "./simulatedNetwork";
import { SimulatedSender } from "./simulatedSender";
import { VirtualTime } from "./virtualTime";

// A phone's receiver and a plug-in's sender on virtual time, joined by a datagram path each
// way, with an output that reads the playback ring as a sound card would.
export class ReceiverWorld {
  static readonly streamID = 7;

  readonly time = new VirtualTime();
  readonly key = crypto.getRandomValues(new Uint8Array(32));
  readonly ring = new PlaybackRing(16384);
  readonly sender: SimulatedSender;
  readonly up: SimulatedPath; // phone → sender
  readonly down: SimulatedPath; // sender → phone
  readonly reports: [ReceiverState, ReceiverStats][] = [];
  readonly nacks: number[][] = [];
  // Every datagram the phone sent, in order, and the senders that hear them.
  readonly sentUp: Uint8Array[] = [];
  readonly senders: SimulatedSender[] = [];
  receiver: AudioReceiver;
  // What the output heard from the ring, frame by frame.
  readonly left: number[] = [];
  readonly right: number[] = [];
  answerNacks = true;

  constructor(options: { rate?: number; channels?: number; tuning?: Partial<ReceiverTuning>; outputPeriodFrames?: () => number } = {}) {
    const rate = options.rate ?? 48000;
    this.sender = new SimulatedSender(this.time, this.key, ReceiverWorld.streamID, rate, options.channels ?? 2);
    this.up = new SimulatedPath(this.time, (d) => this.senders.forEach((sender) => sender.receive(d)));
    this.down = new SimulatedPath(this.time, (d) => this.receiver.receiveDatagram(d));
    this.addSender(this.sender);
    this.receiver = new AudioReceiver(this.options(ReceiverWorld.streamID, rate, options));
  }

  // A sender on the same path (the plug-in's next stream).
  addSender(sender: SimulatedSender): void {
    sender.toPhone = (d) => this.down.send(d);
    this.senders.push(sender);
  }

  // What a receiver of this world is made with.
  options(streamID: number, sampleRate: number, extra: Partial<AudioReceiverOptions> = {}): AudioReceiverOptions {
    return {
      streamID,
      sampleRate,
      key: this.key,
      ring: this.ring,
      link: {
        sendDatagram: (bytes) => {
          this.sentUp.push(bytes);
          this.up.send(bytes);
        },
      },
      sendNack: (_stream, sequences) => {
        this.nacks.push(sequences);
        if (this.answerNacks) this.sender.nack(sequences);
      },
      onUpdate: (state, stats) => this.reports.push([state, stats]),
      scheduler: this.time,
      ...extra,
    };
  }

  // Started with its link ready.
  start(): void {
    this.receiver.start();
    this.receiver.linkReady();
  }

  advance(seconds: number): void {
    this.time.advance(seconds * 1000);
  }

  // Reads the ring every `intervalMs` from now on, `frames` at a time.
  listen(frames = 240, intervalMs = 5, beforeRead?: () => void): void {
    const reader = this.ring.reader();
    const l = new Float32Array(frames);
    const r = new Float32Array(frames);
    this.time.every(intervalMs, intervalMs, () => {
      beforeRead?.();
      const got = reader.readPlanar(l, r, frames);
      for (let i = 0; i < got; i++) {
        this.left.push(l[i] ?? NaN);
        this.right.push(r[i] ?? NaN);
      }
    });
  }

  lastStats(): ReceiverStats | undefined {
    return this.reports[this.reports.length - 1]?.[1];
  }

  lastState(): ReceiverState | undefined {
    return this.reports[this.reports.length - 1]?.[0];
  }
}
