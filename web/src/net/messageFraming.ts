import { ControlFramer } from "../control/controlFramer";
import type { ControlMessage } from "../control/controlMessage";
import { RecordSealer } from "../control/sealedRecords";
import type { RecordKey } from "../pairing/secureSession";

// How control messages become bytes on a connection and back. The connection asks for its
// framing once, at creation; a version 2 connection turns it to sealed records at trust.
export interface MessageFraming {
  /** The bytes of one message, or undefined when it cannot be sent (too large, not encodable). */
  frame(message: ControlMessage): Uint8Array | undefined;
  /**
   * Hands every message the bytes complete to `each`, in order, reading the next frame only
   * after `each` returned (false stops the reading). False when the stream is broken: "framing",
   * or "record" for a sealed frame that failed.
   */
  read(bytes: Uint8Array, each: (message: ControlMessage) => boolean | void): true | "framing" | "record";
  /** From now on: frames sent are sealed with `send`, frames read are opened with `receive`. */
  startRecords(send: RecordKey, receive: RecordKey): void;
  /** The connection closed: forgets the record keys. */
  wipe(): void;
}

/** Length-prefixed JSON, sealed once records start. */
export function plainFraming(): MessageFraming {
  const framer = new ControlFramer();
  let sealer: RecordSealer | undefined;
  return {
    frame(message) {
      const bytes = ControlFramer.frame(message, sealer);
      return bytes.ok ? bytes.value : undefined;
    },
    read(bytes, each) {
      const result = framer.read(bytes, each);
      if (result.ok) return true;
      return result.error.kind === "badRecord" ? "record" : "framing";
    },
    startRecords(send, receive) {
      sealer = new RecordSealer(send);
      framer.openRecords(receive);
    },
    wipe() {
      sealer?.wipe();
      framer.wipe();
    },
  };
}
