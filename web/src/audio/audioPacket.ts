import { SealingKey, type AudioKey } from "./audioKey";
import { readFloats, readUint64, startsWith, viewOf, writeFloats, writeUint64 } from "./bytes";
import { failure, success, type Result } from "../common/result";

// One datagram of audio for one phone: a block of consecutive frames of a stream, its position
// and a truncated HMAC-SHA256 with that phone's session key over the whole datagram.
//
// Little-endian: "KLDM", version 1, flags, channels, reserved 0, sampleRate, streamID,
// sequence, samplePosition (28 bytes), the samples as 32-bit floats, then the first 16 bytes
// of the HMAC over everything before it. The MAC is checked before any field is believed.
//
// Security version 2 keeps the header, with version 2, and seals the samples with
// ChaCha20-Poly1305: the header is the additional data, the 16-byte tag takes the HMAC's place,
// and the nonce is 0x01, the retransmit flag, two zero bytes, the stream ID and the sequence.
export interface AudioPacket {
  flags: number; // AudioPacketFlags bits; unknown bits are carried through
  channels: number; // 1 or 2 on the wire
  sampleRate: number;
  streamID: number;
  sequence: number;
  samplePosition: bigint; // unsigned 64-bit, kept exact
  samples: Float32Array; // frames × channels, interleaved
}

export const AudioPacketFlags = {
  retransmit: 1, // sent again in answer to a retransmission request
  streamStart: 2, // the first block of the stream
} as const;

export const AudioPacketFormat = {
  magic: new Uint8Array([0x4b, 0x4c, 0x44, 0x4d]), // "KLDM"
  version: 1,
  sealedVersion: 2,
  headerSize: 28,
  macSize: 16,
  maxFrames: 256,
  defaultFrames: 128,
  supportedSampleRates: [44100, 48000, 88200, 96000] as readonly number[],
} as const;

export type AudioPacketEncodeError = "badChannels" | "badSampleRate" | "badSampleCount" | "tooManyFrames";

export type AudioPacketDecodeError =
  | { kind: "tooShort" }
  | { kind: "badMagic" }
  | { kind: "badAuthentication" }
  | { kind: "unsupportedVersion"; value: number }
  | { kind: "badChannels"; value: number }
  | { kind: "badSampleRate"; value: number }
  | { kind: "badPayloadLength"; value: number } // bytes
  | { kind: "tooManyFrames"; value: number };

const { headerSize, macSize, maxFrames } = AudioPacketFormat;
const minimumDatagram = headerSize + 4 + macSize;

export function isSupportedSampleRate(rate: number): boolean {
  return AudioPacketFormat.supportedSampleRates.includes(rate);
}

export function frameCount(packet: Pick<AudioPacket, "channels" | "samples">): number {
  return packet.channels === 0 ? 0 : Math.floor(packet.samples.length / packet.channels);
}

export function endPosition(packet: AudioPacket): bigint {
  return packet.samplePosition + BigInt(frameCount(packet));
}

/** The version 2 nonce of a packet: it never repeats under one key. */
export function audioPacketNonce(flags: number, streamID: number, sequence: number): Uint8Array {
  const nonce = new Uint8Array(12);
  const view = viewOf(nonce);
  nonce[0] = 0x01;
  nonce[1] = flags & AudioPacketFlags.retransmit;
  view.setUint32(4, streamID, true);
  view.setUint32(8, sequence, true);
  return nonce;
}

export function encodeAudioPacket(packet: AudioPacket, key: AudioKey | SealingKey): Result<Uint8Array, AudioPacketEncodeError> {
  const { channels, samples } = packet;
  if (channels !== 1 && channels !== 2) return failure("badChannels");
  if (!isSupportedSampleRate(packet.sampleRate)) return failure("badSampleRate");
  if (samples.length === 0 || samples.length % channels !== 0) return failure("badSampleCount");
  if (samples.length / channels > maxFrames) return failure("tooManyFrames");

  const body = headerSize + 4 * samples.length;
  const out = new Uint8Array(body + macSize);
  const view = viewOf(out);
  out.set(AudioPacketFormat.magic, 0);
  const sealed = key instanceof SealingKey;
  out[4] = sealed ? AudioPacketFormat.sealedVersion : AudioPacketFormat.version;
  out[5] = packet.flags;
  out[6] = channels;
  out[7] = 0;
  view.setUint32(8, packet.sampleRate, true);
  view.setUint32(12, packet.streamID, true);
  view.setUint32(16, packet.sequence, true);
  writeUint64(view, 20, packet.samplePosition);
  writeFloats(out, headerSize, samples);
  if (sealed) {
    const nonce = audioPacketNonce(packet.flags, packet.streamID, packet.sequence);
    out.set(key.seal(nonce, out.subarray(0, headerSize), out.subarray(headerSize, body)), headerSize);
  } else {
    out.set(key.tag(out.subarray(0, body)), body);
  }
  return success(out);
}

export function decodeAudioPacket(datagram: Uint8Array, key: AudioKey | SealingKey): Result<AudioPacket, AudioPacketDecodeError> {
  // Hashing costs more than these two checks: obvious junk leaves before it.
  if (datagram.length < minimumDatagram) return failure({ kind: "tooShort" });
  if (!startsWith(datagram, AudioPacketFormat.magic)) return failure({ kind: "badMagic" });
  const view = viewOf(datagram);
  const body = datagram.length - macSize;
  let samplesFrom = datagram;
  let expectedVersion: number = AudioPacketFormat.version;
  if (key instanceof SealingKey) {
    const nonce = audioPacketNonce(view.getUint8(5), view.getUint32(12, true), view.getUint32(16, true));
    const opened = key.open(nonce, datagram.subarray(0, headerSize), datagram.subarray(headerSize));
    if (opened === undefined) return failure({ kind: "badAuthentication" });
    // The samples as they were before sealing, at the same offset as in the clear.
    samplesFrom = new Uint8Array(body);
    samplesFrom.set(opened, headerSize);
    expectedVersion = AudioPacketFormat.sealedVersion;
  } else if (!key.verify(datagram.subarray(0, body), datagram.subarray(body))) {
    return failure({ kind: "badAuthentication" });
  }
  const version = view.getUint8(4);
  if (version !== expectedVersion) return failure({ kind: "unsupportedVersion", value: version });
  const channels = view.getUint8(6);
  if (channels === 0 || channels > 2) return failure({ kind: "badChannels", value: channels });
  const sampleRate = view.getUint32(8, true);
  if (!isSupportedSampleRate(sampleRate)) return failure({ kind: "badSampleRate", value: sampleRate });
  const payload = datagram.length - 44;
  if (payload % (4 * channels) !== 0) return failure({ kind: "badPayloadLength", value: payload });
  const frames = payload / (4 * channels);
  if (frames > maxFrames) return failure({ kind: "tooManyFrames", value: frames });

  return success({
    flags: view.getUint8(5),
    channels,
    sampleRate,
    streamID: view.getUint32(12, true),
    sequence: view.getUint32(16, true),
    samplePosition: readUint64(view, 20),
    samples: readFloats(samplesFrom, headerSize, payload / 4),
  });
}
