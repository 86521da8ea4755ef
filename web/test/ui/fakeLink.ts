import type { RelayCloseReason } from "../../src/net/relayClose";
import type { SessionLink } from "../../src/ui/listenSession";
import { memoryStream, type StreamFarEnd } from "../net/memoryStream";
import type { VirtualClock } from "../net/virtualClock";

// The relay as the session sees it, in memory: the control stream's far end for a MemoryHost,
// the datagrams the page sent, and a way to close it with a relay reason.
export class FakeLink implements SessionLink {
  readonly stream;
  readonly far: StreamFarEnd;
  readonly datagrams: Uint8Array[] = [];
  closeReason: RelayCloseReason | undefined;
  closedByPage = false;
  private datagramReceiver: ((bytes: Uint8Array) => void) | undefined;
  private closeListener: ((reason: RelayCloseReason) => void) | undefined;

  constructor(clock: VirtualClock) {
    const { stream, far } = memoryStream(clock, "instance A");
    this.stream = stream;
    this.far = far;
  }

  sendDatagram(bytes: Uint8Array): boolean {
    this.datagrams.push(bytes.slice());
    return true;
  }
  onDatagram(receiver: ((bytes: Uint8Array) => void) | undefined): void {
    this.datagramReceiver = receiver;
  }
  onClose(listener: ((reason: RelayCloseReason) => void) | undefined): void {
    this.closeListener = listener;
  }
  close(): void {
    this.closedByPage = true;
  }

  deliver(datagram: Uint8Array): void {
    this.datagramReceiver?.(datagram);
  }

  /** The companion closes the relay: the reason first, then the stream ends. */
  closeWith(reason: RelayCloseReason): void {
    this.closeReason = reason;
    this.closeListener?.(reason);
    this.far.end();
  }
}
