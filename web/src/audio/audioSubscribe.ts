import type { AudioKey } from "./audioKey";
import { readUint64, startsWith, viewOf, writeUint64 } from "./bytes";
import { failure, success, type Result } from "../common/result";

// The 36-byte datagram a phone sends to the sender's audio port to start, refresh or stop its
// stream. Little-endian: "KLDS", version 1, kind, two reserved 0 bytes, streamID, counter
// (20 bytes), then the first 16 bytes of HMAC-SHA256 with the phone's key over those 20.
export interface AudioSubscribe {
  kind: AudioSubscribeKind;
  streamID: number;
  counter: bigint; // unsigned 64-bit; grows from one datagram to the next
}

export type AudioSubscribeKind = "subscribe" | "unsubscribe";

export const audioSubscribeKindRawValues: Readonly<Record<AudioSubscribeKind, number>> = {
  subscribe: 1,
  unsubscribe: 2,
};

export const AudioSubscribeFormat = {
  magic: new Uint8Array([0x4b, 0x4c, 0x44, 0x53]), // "KLDS"
  version: 1,
  bodySize: 20,
  macSize: 16,
  size: 36,
} as const;

export type AudioSubscribeDecodeError =
  | { kind: "badLength" }
  | { kind: "badMagic" }
  | { kind: "badAuthentication" }
  | { kind: "unsupportedVersion"; value: number }
  | { kind: "badKind"; value: number };

const { bodySize, size } = AudioSubscribeFormat;

export function encodeAudioSubscribe(message: AudioSubscribe, key: AudioKey): Uint8Array {
  const out = new Uint8Array(size);
  const view = viewOf(out);
  out.set(AudioSubscribeFormat.magic, 0);
  out[4] = AudioSubscribeFormat.version;
  out[5] = audioSubscribeKindRawValues[message.kind];
  view.setUint32(8, message.streamID, true);
  writeUint64(view, 12, message.counter);
  out.set(key.tag(out.subarray(0, bodySize)), bodySize);
  return out;
}

export function decodeAudioSubscribe(datagram: Uint8Array, key: AudioKey): Result<AudioSubscribe, AudioSubscribeDecodeError> {
  // Hashing costs more than these two checks: obvious junk leaves before it.
  if (datagram.length !== size) return failure({ kind: "badLength" });
  if (!startsWith(datagram, AudioSubscribeFormat.magic)) return failure({ kind: "badMagic" });
  if (!key.verify(datagram.subarray(0, bodySize), datagram.subarray(bodySize))) {
    return failure({ kind: "badAuthentication" });
  }
  const view = viewOf(datagram);
  const version = view.getUint8(4);
  if (version !== AudioSubscribeFormat.version) return failure({ kind: "unsupportedVersion", value: version });
  const kind = view.getUint8(5);
  if (kind !== 1 && kind !== 2) return failure({ kind: "badKind", value: kind });
  return success({
    kind: kind === 1 ? "subscribe" : "unsubscribe",
    streamID: view.getUint32(8, true),
    counter: readUint64(view, 12),
  });
}

// Exactly 36 bytes starting with the magic: worth trying keys on.
export function looksLikeSubscribe(datagram: Uint8Array): boolean {
  return datagram.length === size && startsWith(datagram, AudioSubscribeFormat.magic);
}
