import { datagramKey, type AudioKey, type DatagramKeys, type SealingKey } from "../audio/audioKey";
import { decodeAudioPacket, endPosition } from "../audio/audioPacket";
import { encodeAudioSubscribe, type AudioSubscribeKind } from "../audio/audioSubscribe";
import { framesIn } from "./frames";
import { JitterBuffer } from "./jitterBuffer";
import { LevelAccumulator } from "./levelAccumulator";
import { LevelHistory } from "./levelHistory";
import { applyMonitorMode, type MonitorMode } from "./monitorMode";
import type { PlaybackRing } from "./playbackRing";
import { defaultReceiverTuning, ringGoalFrames, ticksPer, type ReceiverTuning } from "./receiverTuning";
import { sameState, sameStats, zeroStats, type PlayState, type ReceiverState, type ReceiverStats } from "./receiverStatus";
import { browserScheduler, type Cancellable, type Scheduler } from "./scheduler";
import { SongWaveform } from "./songWaveform";
import { TransportTimeline } from "./transportTimeline";

// The phone's side of the audio stream. Subscribes to the plug-in's sender and renews the
// subscription every second, authenticates every datagram it is handed, feeds the jitter
// buffer, tops the playback ring up every 5 ms, meters what it plays, places it on the song's
// timeline, asks for lost packets through `sendNack` every 20 ms (or, tuned so, as soon as a
// gap is seen and again each round trip), and reports its state and statistics. Everything
// runs on the page's main thread, in the order the calls come.
//
// The datagram link belongs to the connection code: the receiver sends through it, is handed
// every incoming datagram, and is told when the link is ready or has failed (it never retries
// by itself). One receiver serves one stream; a new stream gets a new receiver (see
// replaceReceiver).

// Where the receiver's datagrams go (a plain interface: the connection code carries them).
export interface DatagramLink {
  sendDatagram(bytes: Uint8Array): void;
}

// The fields of a control "transport" message the receiver uses.
export interface TransportAnchorSource {
  streamPosition: number | bigint;
  songSample: number | bigint;
  isPlaying: boolean;
}

export interface AudioReceiverOptions {
  streamID: number;
  sampleRate: number;
  key: Uint8Array | DatagramKeys; // version 1's session key (32 bytes), or either version's keys
  ring: PlaybackRing;
  link: DatagramLink;
  // Asks the owner to send a "nack" control message.
  sendNack: (streamID: number, sequences: number[]) => void;
  onUpdate?: (state: ReceiverState, stats: ReceiverStats) => void;
  scheduler?: Scheduler;
  tuning?: Partial<ReceiverTuning>;
  // A waveform to continue; used when its sample rate is this stream's.
  song?: SongWaveform;
  // The highest subscribe counter an earlier receiver of the same stream and key sent: the
  // sender keeps each phone's highest counter and refuses lower ones as replays.
  counterSent?: bigint;
  // The frames the output takes from the ring at once, when known (read at every pump).
  outputPeriodFrames?: () => number;
}

export class AudioReceiver {
  readonly streamID: number;
  readonly sampleRate: number;
  readonly tuning: Readonly<ReceiverTuning>;
  readonly levels: LevelHistory;
  readonly song: SongWaveform;

  private readonly key: AudioKey | SealingKey;
  private readonly subscribeKey: AudioKey | SealingKey;
  private readonly options: AudioReceiverOptions;
  private readonly scheduler: Scheduler;
  private readonly jitter: JitterBuffer;
  private readonly meter: LevelAccumulator;
  private readonly timeline = new TransportTimeline();
  private modeValue: MonitorMode = "stereo";
  private state: ReceiverState = { kind: "connecting" };
  private counter = 0n;
  private highestCounterSent: bigint;
  private running = false;
  private linkIsReady = false;
  private totals: ReceiverStats = zeroStats();
  private lastPacketAt: number | null = null;
  private timers: Cancellable[] = [];
  private nackTimer: Cancellable | null = null;
  private nackArmedFor: number | null = null; // seconds
  private lastReported: ReceiverStats = zeroStats();
  private lastState: ReceiverState | null = null;
  private ticks = 0;
  private play: PlayState = { songSample: null, logicPlaying: false };

  constructor(options: AudioReceiverOptions) {
    this.options = options;
    this.streamID = options.streamID;
    this.sampleRate = options.sampleRate;
    this.tuning = { ...defaultReceiverTuning, ...options.tuning };
    const keys: DatagramKeys =
      options.key instanceof Uint8Array ? { securityVersion: 1n, audio: options.key, subscribe: options.key } : options.key;
    this.key = datagramKey(keys, "audio");
    this.subscribeKey = datagramKey(keys, "subscribe");
    this.scheduler = options.scheduler ?? browserScheduler;
    this.highestCounterSent = options.counterSent ?? 0n;
    const t = this.tuning;
    this.jitter = JitterBuffer.fromMilliseconds({
      targetLatencyMs: t.targetLatencyMs,
      sampleRate: options.sampleRate,
      maxLatencyMs: t.maxLatencyMs,
      maxNackAttempts: t.maxNackAttempts,
      nackRetryMarginMs: t.nackRetryMarginMs,
      nackMaxRetryMs: t.nackMaxRetryMs,
      trimSlackMs: t.trimSlackMs,
      trimWindowMs: t.trimWindowMs,
      crossfadeMs: t.crossfadeMs,
    });
    this.meter = new LevelAccumulator(Math.max(1, framesIn(t.levelBinMs, options.sampleRate)));
    this.levels = new LevelHistory(t.levelCapacity);
    this.song =
      options.song !== undefined && options.song.sampleRate === options.sampleRate
        ? options.song
        : new SongWaveform(options.sampleRate, t.songMaxSeconds);
  }

  get targetLatencyMs(): number {
    return this.tuning.targetLatencyMs;
  }

  // The ring holds this many frames after each pump.
  goalFrames(): number {
    return ringGoalFrames(this.tuning, this.sampleRate, this.options.outputPeriodFrames?.() ?? 0);
  }

  // The highest counter this receiver has put in a subscribe or unsubscribe datagram.
  counterSent(): bigint {
    return this.highestCounterSent;
  }

  playState(): PlayState {
    return { ...this.play };
  }

  // The statistics a report would carry now.
  stats(): ReceiverStats {
    return {
      ...this.totals,
      bufferedMilliseconds: (this.jitter.bufferedFrames / this.sampleRate) * 1000,
      isPlaying: this.jitter.state === "playing",
      secondsSinceLastPacket: this.lastPacketAt === null ? null : (this.scheduler.now() - this.lastPacketAt) / 1000,
    };
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const t = this.tuning;
    this.timers = [
      this.scheduler.every(t.pumpIntervalMs, t.pumpIntervalMs, () => this.pump()),
      this.scheduler.every(t.nackIntervalMs, t.nackIntervalMs, () => this.housekeeping()),
    ];
    if (this.linkIsReady) this.subscribed();
  }

  // Unsubscribes (when subscribed) before it returns: whoever closes the control connection
  // next cannot make the plug-in hear of that first.
  stop(): void {
    if (!this.running) return;
    this.running = false;
    for (const timer of this.timers) timer.cancel();
    this.timers = [];
    this.nackTimer?.cancel();
    this.nackTimer = null;
    this.nackArmedFor = null;
    if (this.state.kind === "subscribed" && this.linkIsReady) {
      // Counter + 1 without keeping it: the subscription ends here.
      this.highestCounterSent = this.counter + 1n;
      this.send("unsubscribe", this.counter + 1n);
    }
    this.state = { kind: "stopped" };
    this.report(true);
  }

  // The link can carry datagrams (again).
  linkReady(): void {
    this.linkIsReady = true;
    if (this.running) this.subscribed();
  }

  // The link failed or waits for a network: reported, not retried here.
  linkFailed(message: string): void {
    this.linkIsReady = false;
    if (!this.running) return;
    this.state = { kind: "failed", message };
    this.report(true);
  }

  // One incoming datagram; never throws on what it holds.
  receiveDatagram(datagram: Uint8Array): void {
    if (!this.running || datagram.length === 0) return;
    const decoded = decodeAudioPacket(datagram, this.key);
    if (!decoded.ok) {
      this.totals.rejected += 1;
      return;
    }
    const packet = decoded.value;
    if (packet.streamID !== this.streamID) return;
    // Positions are numbers here: a stream older than 2^53 frames (3000 years) cannot be real.
    if (endPosition(packet) > BigInt(Number.MAX_SAFE_INTEGER)) {
      this.totals.rejected += 1;
      return;
    }
    this.lastPacketAt = this.scheduler.now();
    const timed = this.timedNacks;
    if (timed) this.jitter.noteArrival(packet, this.seconds());
    const result = this.jitter.insert(packet);
    if (timed) this.armNacks();
    switch (result) {
      case "duplicate":
        this.totals.duplicates += 1;
        break;
      case "late":
        this.totals.late += 1;
        break;
      case "accepted":
      case "restarted":
        this.totals.packetsReceived += 1;
        break;
    }
  }

  // Applies from the next pump.
  setMode(mode: MonitorMode): void {
    this.modeValue = mode;
  }

  get mode(): MonitorMode {
    return this.modeValue;
  }

  // A round trip measured elsewhere (the control connection's): timed NACKs use it until an
  // answered request measures one.
  seedRoundTrip(seconds: number): void {
    this.jitter.nacks.seedRoundTrip(seconds);
  }

  get isLinkReady(): boolean {
    return this.linkIsReady;
  }

  addTransport(transport: TransportAnchorSource): void {
    const song = Number(transport.songSample);
    this.timeline.add({ stream: Number(transport.streamPosition), song, isPlaying: transport.isPlaying });
    this.play.logicPlaying = transport.isPlaying;
    if (!transport.isPlaying) this.play.songSample = song;
  }

  // Tops the playback ring up to its goal. Runs on the pump timer; an output that reads the
  // ring on its own clock may call it before each read as well.
  pump(): void {
    if (!this.running) return;
    const ring = this.options.ring;
    const goal = this.goalFrames();
    const queued = ring.queuedFrames;
    if (queued >= goal) return;
    const n = Math.min(ring.freeFrames, goal - queued);
    if (n < 1) return;
    const before = this.jitter.state === "playing" ? this.jitter.readPosition : null;
    const { samples, report } = this.jitter.pull(n);
    this.totals.gapFrames += report.gapFrames;
    this.totals.skippedFrames += report.skippedFrames;
    this.totals.trimmedFrames += report.trimmedFrames;
    this.totals.waitingFrames += report.waitingFrames;
    const channels = this.jitter.channels ?? 2;
    const hadGap = report.gapFrames > 0;

    // The stream position of the first frame pulled.
    const start = before === null ? null : before + report.skippedFrames + report.trimmedFrames;
    if (start !== null) this.followSong(start, n, queued, samples, channels, hadGap);

    applyMonitorMode(this.modeValue, samples, channels);
    if (channels >= 1) this.meter.add(samples, n, channels, hadGap, (bin) => this.levels.append(bin));
    ring.write(stereo(samples, n, channels), n, start);
  }

  // The song hears the stream as it is, before the listening mode.
  private followSong(start: number, n: number, queued: number, samples: Float32Array, channels: number, hadGap: boolean): void {
    for (const segment of this.timeline.segments(start, n)) {
      if (segment.song === null) continue;
      this.song.add(segment.song, samples, channels, segment.offset, segment.count, hadGap);
    }
    const song = this.timeline.song(start + n - 1);
    // The song position of the frame at the ring's read head.
    if (song !== null) this.play.songSample = Math.max(0, song - (n + queued) + 1);
    this.timeline.prune(start);
  }

  private housekeeping(): void {
    if (!this.running) return;
    this.ticks += 1;
    // Timed NACKs go when they are due, not on this tick.
    if (!this.timedNacks) this.sendNacks();
    if (this.ticks % ticksPer(this.tuning.renewalMs, this.tuning) === 0) this.sendSubscribe();
    if (this.ticks % ticksPer(this.tuning.reportMs, this.tuning) === 0) this.report(false);
  }

  private get timedNacks(): boolean {
    return this.tuning.nackRetryMarginMs !== null;
  }

  private seconds(): number {
    return this.scheduler.now() / 1000;
  }

  private sendNacks(): void {
    if (!this.running) return;
    const requests = this.jitter.nackRequests(this.tuning.nackLimit, this.seconds());
    if (requests.length === 0) return;
    this.totals.nacksSent += requests.length;
    this.options.sendNack(this.streamID, requests);
  }

  // One timer for the earliest request due; a new gap waits the hold-back, so that the rest of
  // a burst shares its message.
  private armNacks(): void {
    if (!this.running || this.tuning.nackLimit < 1) return;
    const due = this.jitter.nacks.nextDue();
    if (due === null) return;
    const now = this.seconds();
    const at = Math.max(due, now + this.tuning.nackHoldBackMs / 1000);
    if (this.nackArmedFor !== null && this.nackArmedFor <= at) return;
    this.nackTimer?.cancel();
    this.nackArmedFor = at;
    this.nackTimer = this.scheduler.after((at - now) * 1000, () => {
      this.nackTimer = null;
      this.nackArmedFor = null;
      this.sendNacks();
      this.armNacks();
    });
  }

  private subscribed(): void {
    this.state = { kind: "subscribed" };
    this.sendSubscribe();
    this.report(true);
  }

  private sendSubscribe(): void {
    if (!this.running || !this.linkIsReady) return;
    // Above every counter sent before, the last unsubscribe's included: the sender remembers.
    this.counter = (this.counter > this.highestCounterSent ? this.counter : this.highestCounterSent) + 1n;
    this.highestCounterSent = this.counter;
    this.send("subscribe", this.counter);
  }

  private send(kind: AudioSubscribeKind, counter: bigint): void {
    this.options.link.sendDatagram(encodeAudioSubscribe({ kind, streamID: this.streamID, counter }, this.subscribeKey));
  }

  private report(force: boolean): void {
    const stats = this.stats();
    if (!force && sameStats(stats, this.lastReported) && this.lastState !== null && sameState(this.lastState, this.state)) {
      return;
    }
    this.lastReported = stats;
    this.lastState = this.state;
    this.options.onUpdate?.(this.state, stats);
  }
}

// The block as stereo frames: a mono stream on both sides.
function stereo(samples: Float32Array, frames: number, channels: number): Float32Array {
  if (channels === 2) return samples;
  const out = new Float32Array(frames * 2);
  if (channels === 1) {
    for (let i = 0; i < frames; i++) {
      const value = samples[i] ?? 0;
      out[2 * i] = value;
      out[2 * i + 1] = value;
    }
  }
  return out;
}
