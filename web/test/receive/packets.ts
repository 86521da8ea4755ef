import type { AudioPacket } from "../../src/audio/audioPacket";

// Never 0 (silence shows), exact in a float, different for every frame and channel.
export function sampleAt(frame: number, channel: number): number {
  return ((frame * 2 + channel) % 4000037) + 1;
}

// The frame a left and right sample belong to, if they are one of ours.
export function frameOf(left: number, right: number): number | null {
  if (!(left >= 1) || right !== left + 1 || (left - 1) % 2 !== 0) return null;
  return (left - 1) / 2;
}

// Packet `sequence` of a stream of `frames`-frame packets: position = sequence × frames.
export function packet(
  sequence: number,
  options: { frames?: number; stream?: number; channels?: number; rate?: number; position?: number } = {},
): AudioPacket {
  const frames = options.frames ?? 128;
  const channels = options.channels ?? 2;
  const position = options.position ?? sequence * frames;
  const samples = new Float32Array(frames * channels);
  for (let f = 0; f < frames; f++) for (let c = 0; c < channels; c++) samples[f * channels + c] = sampleAt(position + f, c);
  return {
    flags: 0,
    channels,
    sampleRate: options.rate ?? 48000,
    streamID: options.stream ?? 1,
    sequence: sequence >>> 0,
    samplePosition: BigInt(position),
    samples,
  };
}
