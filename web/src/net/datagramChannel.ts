// Raw datagrams to and from the plug-in's audio sender, whatever carries them.
export interface DatagramChannel {
  /** Sends one datagram; false when it cannot go (channel not open, or too large). */
  sendDatagram(bytes: Uint8Array): boolean;
  /** The one receiver of incoming datagrams; undefined stops delivery. */
  onDatagram(receiver: ((bytes: Uint8Array) => void) | undefined): void;
}
