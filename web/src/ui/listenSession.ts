import type { DatagramKeys } from "../audio/audioKey";
import type { ControlMessage } from "../control/controlMessage";
import { isValidCommand, type Hello, type SongInfo, type StreamInfo, type TransportAction, type Transport } from "../control/controlRecords";
import type { Overview } from "../control/overview";
import { randomUuid } from "../control/uuid";
import type { ByteStream } from "../net/byteStream";
import type { Clock } from "../net/clock";
import type { MonitorInstance } from "../net/instances";
import { MonitorPeerConnection } from "../net/monitorPeerConnection";
import type { PeerEvent, PeerInfo } from "../net/peerConnectionTypes";
import { describeRelayClose, type RelayCloseReason } from "../net/relayClose";
import { pagePlatform } from "../pairing/pageIdentity";
import { PairingHandshake } from "../pairing/pairingHandshake";
import type { PairingTrustStore } from "../pairing/pairingTrustStore";
import type { AudioReceiver } from "../receive/audioReceiver";
import type { MonitorMode } from "../receive/monitorMode";
import type { PlaybackRing } from "../receive/playbackRing";
import type { ReceiverState, ReceiverStats } from "../receive/receiverStatus";
import { replaceReceiver } from "../receive/replaceReceiver";
import { defaultReceiverTuning, type ReceiverTuning } from "../receive/receiverTuning";
import type { Scheduler } from "../receive/scheduler";
import { CommandTracker } from "./commandTracker";
import { HeldTrustStore } from "./heldTrustStore";
import { nextScreen, initialScreen, userTrusts, type Screen, type ScreenEvent } from "./screenState";

// One listening session with one plug-in instance, without any DOM: the control connection as
// the guest over the companion's relay, the pairing policy, the audio receiver for the stream
// the plug-in announces, NACKs and transport messages passed between them, and the commands
// the user sends. The screen reads its public state after every `onChange`.
//
// Pairing policy. A new pairing's key stays in a HeldTrustStore until the page's user says the
// codes match; "一致しない", a close before that, or a refusal keeps nothing. Nothing plays
// before then either: a stream announced early is held. A plug-in that asks for a code
// although the page holds a key for it did not prove that key: it may be another program
// posing as it, so the page refuses unless the user asked to pair again (`repair`).

/** The relay as the session needs it (RelayTransport is one). */
export interface SessionLink {
  readonly stream: ByteStream;
  readonly closeReason: RelayCloseReason | undefined;
  sendDatagram(bytes: Uint8Array): boolean;
  onDatagram(receiver: ((bytes: Uint8Array) => void) | undefined): void;
  onClose(listener: ((reason: RelayCloseReason) => void) | undefined): void;
  close(): void;
}

export interface ListenSessionOptions {
  instance: MonitorInstance;
  deviceID: string;
  deviceName: string;
  trustStore: PairingTrustStore;
  clock: Clock;
  link: SessionLink;
  ring: PlaybackRing;
  onChange: () => void;
  repair?: boolean;
  mode?: MonitorMode;
  scheduler?: Scheduler;
  outputPeriodFrames?: () => number;
  newCommandID?: () => string;
}

// A browser's output holds 20 to 45 ms of its own that the receiver cannot see (a
// ScriptProcessor's double buffer, the worklet's cushion), and its timers and message events run
// late under load: one round trip can measure 20 ms. So the page keeps the library's 60 ms for
// the network on top of its output, asks for a lost packet as soon as its gap is seen, and again
// each round trip (a 5 ms margin for late timers, and never more than the 20 ms tick apart)
// while an answer can still come in time: a loss of a few percent is still all recovered when
// a busy browser's answers come late.
const byeDelayMs = 50;

const pageTuning: Partial<ReceiverTuning> = {
  targetLatencyMs: defaultReceiverTuning.targetLatencyMs + 60,
  maxNackAttempts: 8,
  nackRetryMarginMs: 5,
  nackMaxRetryMs: defaultReceiverTuning.nackIntervalMs,
};

export class ListenSession {
  readonly instance: MonitorInstance;
  readonly commands: CommandTracker;
  private screenValue: Screen;
  private info: PeerInfo = { status: { kind: "connecting" }, keySaveFailed: false };
  private readonly held: HeldTrustStore;
  private readonly connection: MonitorPeerConnection;
  private readonly options: ListenSessionOptions;
  private key: DatagramKeys | undefined;
  private receiverValue: AudioReceiver | null = null;
  private generation = 0;
  private heldStream: StreamInfo | undefined;
  private audible = false;
  private byeAfterUnsubscribe: (() => void) | undefined;
  private streamValue: StreamInfo | undefined;
  private modeValue: MonitorMode;
  private storeWriteFailed = false;
  transport: Transport | undefined;
  song: SongInfo | undefined;
  overview: Overview | undefined; // the whole song's
  hello: Hello | undefined;
  receiverState: ReceiverState | undefined;
  stats: ReceiverStats | undefined;

  constructor(options: ListenSessionOptions) {
    this.options = options;
    this.instance = options.instance;
    this.modeValue = options.mode ?? "stereo";
    this.commands = new CommandTracker(options.newCommandID ?? randomUuid);
    this.held = new HeldTrustStore(options.trustStore);
    this.screenValue = nextScreen(initialScreen, { kind: "chose", instance: options.instance });
    this.connection = new MonitorPeerConnection({
      stream: options.link.stream,
      handshake: new PairingHandshake(options.deviceID, options.deviceName, pagePlatform),
      trustStore: this.held,
      clock: options.clock,
      onEvent: (event) => this.onEvent(event),
    });
    options.link.onDatagram((bytes) => this.receiverValue?.receiveDatagram(bytes));
    options.link.onClose((reason) => {
      this.receiverValue?.linkFailed(describeRelayClose(reason));
      this.changed();
    });
  }

  /** Call in the same task that created the link, so that no early message is missed. */
  start(): void {
    this.connection.start();
  }

  get screen(): Screen {
    return this.screenValue;
  }
  get peer(): PeerInfo {
    return this.info;
  }
  get receiver(): AudioReceiver | null {
    return this.receiverValue;
  }
  get stream(): StreamInfo | undefined {
    return this.streamValue;
  }
  get mode(): MonitorMode {
    return this.modeValue;
  }
  /** The key of this pairing could not be kept: the next connection needs the code again. */
  get keySaveFailed(): boolean {
    return this.info.keySaveFailed || this.held.saveFailed || this.storeWriteFailed;
  }

  /** The persistent store reported a failed write (IndexedDB answers later). */
  storeWriteFailedFor(peerDeviceID: string): void {
    if (peerDeviceID !== this.instance.deviceID) return;
    this.storeWriteFailed = true;
    this.changed();
  }

  /** The page's user compared the codes. */
  answerCode(same: boolean): void {
    this.apply({ kind: "codeAnswered", same });
  }

  command(action: TransportAction, fields: { seconds?: number; endSeconds?: number } = {}): boolean {
    if (this.screenValue.kind !== "listening") return false;
    const probe = { id: "", action, ...fields };
    if (!isValidCommand(probe)) return false;
    this.connection.send({ type: "transportCommand", command: this.commands.make(action, fields) });
    this.changed();
    return true;
  }

  setMode(mode: MonitorMode): void {
    this.modeValue = mode;
    this.receiverValue?.setMode(mode);
    this.changed();
  }

  /** Tops the playback ring up; the output calls it before each read. */
  pump(): void {
    this.receiverValue?.pump();
  }

  /** Unsubscribes first, then says "bye" 50 ms later: the plug-in's sender reads datagrams on
   * a thread of its own, and must take the unsubscribe before the "bye" takes the key away. */
  disconnect(): void {
    if (this.byeAfterUnsubscribe !== undefined) return;
    const hadReceiver = this.receiverValue !== null;
    this.stopReceiver();
    if (!hadReceiver) return this.connection.cancel();
    this.byeAfterUnsubscribe = this.options.clock.after(byeDelayMs, () => this.connection.cancel());
  }

  private onEvent(event: PeerEvent): void {
    if (event.kind === "message") return this.onMessage(event.message);
    this.info = event.info;
    this.seedRoundTrip();
    const status = event.info.status;
    const peerID = event.info.peerDeviceID;
    if ((status.kind === "awaitingConfirmation" || status.kind === "connected") && peerID !== this.instance.deviceID) {
      return this.refuse({ kind: "refused", refusal: "otherDevice", peerDeviceID: peerID ?? "" });
    }
    if (status.kind === "awaitingConfirmation" && !this.options.repair && this.holdsKeyFor(peerID)) {
      return this.refuse({ kind: "refused", refusal: "notThePlugIn", peerDeviceID: peerID ?? "" });
    }
    if (status.kind === "connected") this.key = this.connection.datagramKeys;
    const relay = this.options.link.closeReason;
    this.apply(relay === undefined ? { kind: "status", status } : { kind: "status", status, relay });
  }

  private holdsKeyFor(peerDeviceID: string | undefined): boolean {
    if (peerDeviceID === undefined) return false;
    const key = this.options.trustStore.longTermKey(peerDeviceID);
    key?.fill(0);
    return key !== undefined;
  }

  private refuse(event: ScreenEvent): void {
    this.apply(event);
  }

  // Moves the screen, then makes the connection and the keys follow it.
  private apply(event: ScreenEvent): void {
    this.screenValue = nextScreen(this.screenValue, event);
    if (userTrusts(this.screenValue)) {
      this.held.release();
      const stream = this.heldStream;
      this.heldStream = undefined;
      if (stream !== undefined) this.startStream(stream);
    }
    if (this.screenValue.kind === "closed") {
      this.held.forget();
      this.heldStream = undefined;
      this.stopReceiver();
      if (this.info.status.kind !== "closed") this.connection.cancel();
      this.key?.audio.fill(0);
      this.key?.subscribe.fill(0);
      this.key = undefined;
    }
    this.changed();
  }

  private onMessage(message: ControlMessage): void {
    switch (message.type) {
      case "streamInfo":
        if (userTrusts(this.screenValue)) this.startStream(message.streamInfo);
        else this.heldStream = message.streamInfo; // nothing plays before the user confirmed
        break;
      case "transport":
        this.transport = message.transport;
        this.receiverValue?.addTransport(message.transport);
        break;
      case "song":
        this.song = message.song;
        break;
      case "overview":
        if (message.overview.track === undefined) this.overview = message.overview;
        break;
      case "transportResult":
        this.commands.resolve(message.result);
        break;
      case "hello":
        this.hello = message.hello;
        break;
      default:
        return;
    }
    this.changed();
  }

  /** Sound starts (the user's tap): the receiver subscribes from now on, so that nothing piles
   * up in its buffer before the output drains it and the first second is not trimmed away. */
  listen(): void {
    if (this.audible) return;
    this.audible = true;
    const stream = this.streamValue;
    this.streamValue = undefined;
    if (stream !== undefined) this.startStream(stream);
  }

  private startStream(info: StreamInfo): void {
    const current = this.streamValue;
    if (this.key === undefined) return;
    if (!this.audible) {
      this.streamValue = info; // known, for the output's rate; subscribed to once it plays
      return;
    }
    if (this.receiverValue !== null && current?.streamID === info.streamID && current.sampleRate === info.sampleRate) return; // told again
    this.streamValue = info;
    const generation = ++this.generation;
    const previous = this.receiverValue;
    const receiver = replaceReceiver(previous, {
      streamID: info.streamID,
      sampleRate: info.sampleRate,
      key: this.key,
      ring: this.options.ring,
      link: this.options.link,
      sendNack: (streamID, sequences) => this.connection.send({ type: "nack", streamID, sequences }),
      onUpdate: (state, stats) => {
        if (generation !== this.generation) return; // only the current receiver speaks
        this.receiverState = state;
        this.stats = stats;
        this.changed();
      },
      tuning: pageTuning,
      ...(this.options.scheduler === undefined ? {} : { scheduler: this.options.scheduler }),
      ...(this.options.outputPeriodFrames === undefined ? {} : { outputPeriodFrames: this.options.outputPeriodFrames }),
    });
    this.receiverValue = receiver;
    this.seedRoundTrip();
    receiver.setMode(this.modeValue);
    if (previous === null && this.options.link.closeReason === undefined) receiver.linkReady();
    if (this.transport !== undefined) receiver.addTransport(this.transport);
  }

  // The control connection's round trip times the first NACK retries, until answers time them.
  private seedRoundTrip(): void {
    const ms = this.info.roundTripMilliseconds;
    if (ms !== undefined) this.receiverValue?.seedRoundTrip(ms / 1000);
  }

  private stopReceiver(): void {
    this.receiverValue?.stop();
  }

  private changed(): void {
    this.options.onChange();
  }
}
