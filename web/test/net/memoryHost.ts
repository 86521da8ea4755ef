import { ControlFramer } from "../../src/control/controlFramer";
import { RecordSealer } from "../../src/control/sealedRecords";
import type { ControlMessage } from "../../src/control/controlMessage";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import type { PairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { HostCoordinator } from "../pairing/hostCoordinator";

/** How the host reaches the page: an in-memory stream's far end, or a fake relay. */
export interface HostLink {
  onBytes: ((bytes: Uint8Array) => void) | undefined;
  ready(): void;
  write(bytes: Uint8Array): void;
}

// A plug-in instance's control host in memory, following the host's rules: it sends its offer
// when the stream opens, answers pings once trusted, welcomes a trusted page with "hello" and
// "streamInfo", says "bye" when it declines, and records every message it receives. In security
// version 2 (the default, as the plug-in) it seals every frame after the one that brought
// trust, and opens every frame it reads after it.
export class MemoryHost {
  readonly coordinator: HostCoordinator;
  readonly received: ControlMessage[] = [];
  answersPings = true;
  /** False: the host records what arrives and answers nothing. */
  answers = true;
  private readonly framer = new ControlFramer();
  private sealer: RecordSealer | undefined;

  constructor(
    private readonly far: HostLink,
    store: PairingTrustStore,
    options: { deviceID?: string; holdsProof?: boolean; securityVersion?: bigint } = {},
  ) {
    this.coordinator = new HostCoordinator(
      new PairingHandshake(options.deviceID ?? "mac-host", "Studio", "mac", undefined, options.securityVersion),
      store,
      options.holdsProof,
    );
    far.onBytes = (bytes) => this.bytesArrived(bytes);
  }

  /** The stream opens and the host sends its offer. */
  open(): void {
    this.far.ready();
    for (const message of this.coordinator.openingMessages()) this.send(message);
  }

  confirm(accepted: boolean): void {
    for (const reply of this.coordinator.confirm(accepted)) this.send(reply);
    if (accepted) this.startRecords();
    if (accepted) this.welcome();
    else this.send({ type: "bye" });
  }

  send(message: ControlMessage): void {
    this.far.write(this.frame(message));
  }

  /** The bytes `send` would write (sealed after trust in version 2): the next frame in the count. */
  frame(message: ControlMessage): Uint8Array {
    const frame = ControlFramer.frame(message, this.sealer);
    if (!frame.ok) throw new Error(`cannot frame ${message.type}`);
    return frame.value;
  }

  /** Every message type received since the last call. */
  takeTypes(): string[] {
    return this.received.splice(0).map((message) => message.type);
  }

  private bytesArrived(bytes: Uint8Array): void {
    const messages = this.framer.feed(bytes);
    if (!messages.ok) throw new Error("the page sent a bad frame");
    for (const message of messages.value) {
      this.received.push(message);
      if (message.type === "bye" || !this.answers) continue;
      if (message.type === "ping" && this.coordinator.state.kind === "trusted") {
        if (this.answersPings) this.send({ type: "pong", t: message.t });
        continue;
      }
      const wasTrusted = this.coordinator.state.kind === "trusted";
      const reception = this.coordinator.receive(message);
      for (const reply of reception.replies) this.send(reply);
      if (!wasTrusted && this.coordinator.state.kind === "trusted") {
        this.startRecords();
        this.welcome();
      }
    }
  }

  /** The version 2 keys, once trusted: what a test needs to speak for the host itself. */
  get connectionKeys() {
    return this.coordinator.connectionKeys;
  }

  private startRecords(): void {
    const keys = this.coordinator.connectionKeys;
    if (keys === undefined || this.sealer !== undefined) return;
    this.sealer = new RecordSealer(keys.hostControl);
    this.framer.openRecords(keys.guestControl);
  }

  private welcome(): void {
    this.send({ type: "hello", hello: { protocolVersion: 6n, deviceName: "Studio", appVersion: "1.0" } });
    this.send({ type: "streamInfo", streamInfo: { streamID: 7, sampleRate: 48000, channels: 2, udpPort: 50000 } });
  }
}
