import { AudioReceiver, type AudioReceiverOptions } from "./audioReceiver";

// A stream change: the control connection announced another stream (or the owner restarts a
// failed one). The old receiver unsubscribes before the new one subscribes; on the same stream
// the new one counts on from the old one's counter, which the sender remembers; the listening
// mode, the link's readiness and the song waveform (when the rate matches) carry over.
export function replaceReceiver(previous: AudioReceiver | null, options: AudioReceiverOptions): AudioReceiver {
  previous?.stop();
  const carried = previous !== null && previous.streamID === options.streamID ? previous.counterSent() : 0n;
  const given = options.counterSent ?? 0n;
  const next = new AudioReceiver({
    ...options,
    counterSent: carried > given ? carried : given,
    song: options.song ?? previous?.song,
  });
  if (previous !== null) {
    next.setMode(previous.mode);
    if (previous.isLinkReady) next.linkReady();
  }
  next.start();
  return next;
}
