import { SealingKey, type AudioKey } from "./audioKey";
import { readUint64, startsWith, viewOf, writeUint64 } from "./bytes";
import { failure, success, type Result } from "../common/result";

// The 36-byte datagram a phone sends to the sender's audio port to start, refresh or stop its
// stream. Little-endian: "KLDS", version 1, kind, two reserved 0 bytes, streamID, counter
// (20 bytes), then the first 16 bytes of HMAC-SHA256 with the phone's key over those 20.
// Security version 2 writes version 2 and puts there the ChaCha20-Poly1305 tag of nothing, with
// the 20 bytes as additional data, under nonce 0x02, the stream ID and the counter's low 7 bytes:
// the counter grows within a stream, and the stream ID keeps one connection's streams apart.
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
  sealedVersion: 2,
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

/** The version 2 nonce of a subscribe datagram: never the same twice under one connection's key. */
export function audioSubscribeNonce(streamID: number, counter: bigint): Uint8Array {
  const nonce = new Uint8Array(12);
  nonce[0] = 0x02;
  viewOf(nonce).setUint32(1, streamID, true);
  for (let i = 0; i < 7; i++) nonce[5 + i] = Number((counter >> BigInt(8 * i)) & 0xffn);
  return nonce;
}

export function encodeAudioSubscribe(message: AudioSubscribe, key: AudioKey | SealingKey): Uint8Array {
  const out = new Uint8Array(size);
  const view = viewOf(out);
  const sealed = key instanceof SealingKey;
  out.set(AudioSubscribeFormat.magic, 0);
  out[4] = sealed ? AudioSubscribeFormat.sealedVersion : AudioSubscribeFormat.version;
  out[5] = audioSubscribeKindRawValues[message.kind];
  view.setUint32(8, message.streamID, true);
  writeUint64(view, 12, message.counter);
  const body = out.subarray(0, bodySize);
  out.set(sealed ? key.seal(audioSubscribeNonce(message.streamID, message.counter), body, new Uint8Array(0)) : key.tag(body), bodySize);
  return out;
}

export function decodeAudioSubscribe(datagram: Uint8Array, key: AudioKey | SealingKey): Result<AudioSubscribe, AudioSubscribeDecodeError> {
  // Hashing costs more than these two checks: obvious junk leaves before it.
  if (datagram.length !== size) return failure({ kind: "badLength" });
  if (!startsWith(datagram, AudioSubscribeFormat.magic)) return failure({ kind: "badMagic" });
  const view = viewOf(datagram);
  const body = datagram.subarray(0, bodySize);
  const sealed = key instanceof SealingKey;
  const authentic = sealed
    ? key.open(audioSubscribeNonce(view.getUint32(8, true), readUint64(view, 12)), body, datagram.subarray(bodySize)) !== undefined
    : key.verify(body, datagram.subarray(bodySize));
  if (!authentic) return failure({ kind: "badAuthentication" });
  const version = view.getUint8(4);
  const expected = sealed ? AudioSubscribeFormat.sealedVersion : AudioSubscribeFormat.version;
  if (version !== expected) return failure({ kind: "unsupportedVersion", value: version });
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
