import type { ControlMessage } from "../control/controlMessage";
import { randomUuid } from "../control/uuid";
import { describePairingFailure, PairingCoordinator } from "../pairing/pairingCoordinator";
import type { PairingHandshake } from "../pairing/pairingHandshake";
import type { PairingTrustStore } from "../pairing/pairingTrustStore";
import type { DatagramKeys } from "../audio/audioKey";
import type { ByteStream } from "./byteStream";
import type { Clock } from "./clock";
import { plainFraming, type MessageFraming } from "./messageFraming";
import { defaultTiming, sameStatus, type CloseReason, type PeerEvent, type PeerInfo, type PeerStatus, type Timing } from "./peerConnectionTypes";

// The page's control connection to one plug-in instance, from start to close, in the guest
// role. It frames and reads control messages, runs the pairing state machine, pings the host
// every `pingInterval` heartbeats and measures the round trip from its pongs, and ends the
// connection when the exchange or the pairing takes too long or the host falls silent. Every
// close names its CloseReason and is final: later stream reports, bytes, ticks and requests
// are ignored. Public operations act at once; they are safe to call from the event callback.

export interface PeerConnectionOptions {
  stream: ByteStream;
  handshake: PairingHandshake;
  trustStore: PairingTrustStore;
  clock: Clock;
  onEvent: (event: PeerEvent) => void;
  timing?: Timing;
  framing?: MessageFraming;
  /** Pair anew with a plug-in that speaks only security version 1. */
  allowLegacyPairing?: boolean;
}

export class MonitorPeerConnection {
  readonly id = randomUuid();
  readonly role = "guest";
  private readonly stream: ByteStream;
  private readonly clock: Clock;
  private readonly timing: Timing;
  private readonly framing: MessageFraming;
  private readonly onEvent: (event: PeerEvent) => void;
  private readonly coordinator: PairingCoordinator;
  private current: PeerInfo = { status: { kind: "connecting" }, keySaveFailed: false };
  private started = false;
  private isReady = false;
  private lastReceived = 0;
  private cancelPairingTimer: (() => void) | undefined;
  private cancelExchangeTimer: (() => void) | undefined;
  private cancelHeartbeat: (() => void) | undefined;

  constructor(options: PeerConnectionOptions) {
    this.stream = options.stream;
    this.clock = options.clock;
    this.timing = options.timing ?? defaultTiming;
    this.framing = options.framing ?? plainFraming();
    this.onEvent = options.onEvent;
    this.coordinator = new PairingCoordinator(options.handshake, options.trustStore, { allowLegacyPairing: options.allowLegacyPairing });
  }

  /** The last published state. */
  get info(): PeerInfo {
    return { ...this.current };
  }

  /** Version 1: a copy of the session key once trusted (for the audio receiver); gone after close. */
  get sessionKey(): Uint8Array | undefined {
    return this.coordinator.sessionKey?.slice();
  }

  /** Copies of the datagram keys of either version once trusted; gone after close. */
  get datagramKeys(): DatagramKeys | undefined {
    const keys = this.coordinator.connectionKeys;
    if (keys !== undefined) return { securityVersion: 2n, audio: keys.audio.slice(), subscribe: keys.subscribe.slice() };
    const key = this.coordinator.sessionKey;
    return key !== undefined ? { securityVersion: 1n, audio: key.slice(), subscribe: key.slice() } : undefined;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.stream.start({
      ready: () => this.becameReady(),
      received: (bytes) => this.received(bytes),
      ended: () => this.close({ kind: "peerClosed" }, false),
      failed: (description) => this.close({ kind: "network", text: description }, false),
      cancelled: () => this.close({ kind: "cancelled" }, false),
    });
  }

  /** Sent only while open and trusted; dropped otherwise. */
  send(message: ControlMessage): void {
    if (this.isClosed || !this.coordinator.isTrusted) return;
    this.transmit(message);
  }

  /** Closes with `cancelled`, saying "bye" when the stream is ready. */
  cancel(): void {
    this.close({ kind: "cancelled" }, true);
  }

  private get isClosed(): boolean {
    return this.current.status.kind === "closed";
  }

  private becameReady(): void {
    if (this.isClosed || this.isReady) return;
    this.isReady = true;
    this.lastReceived = this.clock.now();
    if (this.current.status.kind === "connecting") this.setStatus({ kind: "pairing" });
    for (const message of this.coordinator.openingMessages()) this.transmit(message);
    this.cancelPairingTimer = this.clock.after(this.timing.pairingTimeout * 1000, () => this.pairingTimerFired());
    this.cancelExchangeTimer = this.clock.after(this.timing.exchangeTimeout * 1000, () => {
      const state = this.coordinator.state.kind;
      const exchanging = state === "exchangingOffers" || state === "exchangingProofs" || state === "exchangingNonces";
      if (!this.isClosed && exchanging) this.close({ kind: "timedOut" }, true);
    });
  }

  private received(bytes: Uint8Array): void {
    if (this.isClosed || bytes.length === 0) return;
    this.lastReceived = this.clock.now();
    // One message at a time: the one that brings trust turns the rest into sealed records.
    const read = this.framing.read(bytes, (message) => {
      this.handle(message);
      return !this.isClosed;
    });
    if (read !== true && !this.isClosed) this.close({ kind: "protocolError", text: read }, false);
  }

  private handle(message: ControlMessage): void {
    const trusted = this.coordinator.isTrusted;
    if (message.type === "ping" && trusted) return this.transmit({ type: "pong", t: message.t });
    if (message.type === "pong" && trusted) {
      const now = this.monotonicMicroseconds();
      // A time from the future is not ours; no round trip can be measured from it.
      if (now >= message.t) {
        this.current.roundTripMilliseconds = Number(now - message.t) / 1000;
        this.emitChanged();
      }
      return;
    }
    if (message.type === "bye") {
      return this.close({ kind: this.coordinator.state.kind === "rejected" ? "rejected" : "peerClosed" }, false);
    }
    const reception = this.coordinator.receive(message);
    for (const reply of reception.replies) this.transmit(reply);
    this.applyCoordinatorState();
    if (reception.delivered !== undefined && !this.isClosed) this.onEvent({ kind: "message", message: reception.delivered });
  }

  private applyCoordinatorState(): void {
    if (this.isClosed) return;
    const offer = this.coordinator.peer;
    if (offer !== undefined) {
      this.current.peerDeviceID = offer.deviceID;
      this.current.peerName = offer.deviceName;
      this.current.peerPlatform = offer.platform;
      this.current.securityVersion = this.coordinator.securityVersion;
    }
    this.current.keySaveFailed = this.coordinator.keySaveFailed;
    const state = this.coordinator.state;
    switch (state.kind) {
      case "trusted":
        if (this.current.status.kind === "connected") return;
        // What brought trust came in the clear; everything after goes, and must come, sealed.
        if (this.coordinator.connectionKeys !== undefined) {
          const keys = this.coordinator.connectionKeys;
          this.framing.startRecords(keys.guestControl, keys.hostControl);
        }
        this.cancelPairingTimer?.();
        this.cancelPairingTimer = undefined;
        this.startHeartbeat();
        if (this.stream.remote !== undefined) this.current.remote = this.stream.remote;
        return this.setStatus({ kind: "connected", resumed: state.resumed });
      case "failed":
        return this.close({ kind: "protocolError", text: describePairingFailure(state.failure) }, true);
      case "rejected":
        return this.close({ kind: "rejected" }, true);
      case "awaitingConfirmation":
        return this.setStatus({ kind: "awaitingConfirmation", code: state.code });
      default:
        return this.setStatus({ kind: "pairing" });
    }
  }

  // Ticks every second from trust, on a fixed schedule rather than drifting with late timers.
  private startHeartbeat(): void {
    this.lastReceived = this.clock.now();
    let counter = 0;
    let due = this.clock.now();
    const schedule = () => {
      due += 1000;
      this.cancelHeartbeat = this.clock.after(due - this.clock.now(), tick);
    };
    const tick = () => {
      if (this.isClosed) return;
      if (this.clock.now() - this.lastReceived > this.timing.silenceLimit * 1000) return this.close({ kind: "silent" }, true);
      counter += 1;
      if (counter >= this.timing.pingInterval) {
        counter = 0;
        this.transmit({ type: "ping", t: this.monotonicMicroseconds() });
      }
      schedule();
    };
    schedule();
  }

  private pairingTimerFired(): void {
    if (this.isClosed || this.coordinator.isTrusted) return;
    this.close({ kind: "timedOut" }, true);
  }

  private monotonicMicroseconds(): bigint {
    return BigInt(Math.floor(this.clock.now() * 1000));
  }

  private transmit(message: ControlMessage): void {
    if (!this.isReady) return;
    const bytes = this.framing.frame(message);
    if (bytes !== undefined) this.stream.send(bytes); // too large or not encodable: dropped
  }

  private close(reason: CloseReason, notifyPeer: boolean): void {
    if (this.isClosed) return;
    for (const cancel of [this.cancelPairingTimer, this.cancelExchangeTimer, this.cancelHeartbeat]) cancel?.();
    this.cancelPairingTimer = this.cancelExchangeTimer = this.cancelHeartbeat = undefined;
    delete this.current.roundTripMilliseconds;
    this.setStatus({ kind: "closed", reason });
    if (notifyPeer && this.isReady) {
      const bye = this.framing.frame({ type: "bye" });
      if (bye !== undefined) this.stream.send(bye);
    }
    this.stream.close();
    this.coordinator.wipe();
    this.framing.wipe();
  }

  private setStatus(status: PeerStatus): void {
    if (sameStatus(this.current.status, status)) return;
    this.current.status = status;
    this.emitChanged();
  }

  private emitChanged(): void {
    this.onEvent({ kind: "changed", info: this.info });
  }
}
