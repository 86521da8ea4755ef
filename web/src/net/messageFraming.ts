import { ControlFramer } from "../control/controlFramer";
import type { ControlMessage } from "../control/controlMessage";

// How control messages become bytes on a connection and back. The connection asks for its
// framing once, at creation, so a later wire version can sit beside this one.
export interface MessageFraming {
  /** The bytes of one message, or undefined when it cannot be sent (too large, not encodable). */
  frame(message: ControlMessage): Uint8Array | undefined;
  /** Every message the bytes complete, or undefined when the stream is broken. */
  feed(bytes: Uint8Array): ControlMessage[] | undefined;
}

/** Length-prefixed JSON: the protocol's first version. */
export function plainFraming(): MessageFraming {
  const framer = new ControlFramer();
  return {
    frame(message) {
      const bytes = ControlFramer.frame(message);
      return bytes.ok ? bytes.value : undefined;
    },
    feed(bytes) {
      const messages = framer.feed(bytes);
      return messages.ok ? messages.value : undefined;
    },
  };
}
