import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import {
  AudioPacketFlags,
  decodeAudioPacket,
  encodeAudioPacket,
  endPosition,
  frameCount,
  type AudioPacket,
  type AudioPacketDecodeError,
  type AudioPacketEncodeError,
} from "../../src/audio/audioPacket";
import { fixtureBytes } from "../support/fixtures";
import { fixtureKey, fixtureKeyBytes, otherKey } from "./keys";

const floats = (count: number, f: (i: number) => number) => Float32Array.from({ length: count }, (_, i) => f(i));

function stereoPacket(frames: number): AudioPacket {
  return {
    flags: AudioPacketFlags.streamStart,
    channels: 2,
    sampleRate: 48000,
    streamID: 0xcafe,
    sequence: 3,
    samplePosition: 384n,
    samples: floats(frames * 2, (i) => i * 0.001),
  };
}

function encoded(packet: AudioPacket): Uint8Array {
  const result = encodeAudioPacket(packet, fixtureKey);
  assert.ok(result.ok, "encodes");
  return result.value;
}

// The datagram with its MAC recomputed (by node's own HMAC) over whatever the body now holds.
function resealed(datagram: Uint8Array): Uint8Array {
  const out = datagram.slice();
  const body = out.length - 16;
  out.set(createHmac("sha256", fixtureKeyBytes).update(out.subarray(0, body)).digest().subarray(0, 16), body);
  return out;
}

function edited(datagram: Uint8Array, offset: number, bytes: number[]): Uint8Array {
  const out = datagram.slice();
  out.set(bytes, offset);
  return resealed(out);
}

// Written once from the wire format by tests/fixtures/audio/make_fixtures.py, not by an encoder.
test("golden datagrams decode to their values and encode back to the same bytes", () => {
  const goldens: [string, AudioPacket][] = [
    ["audio/packet-mono-1.bin", { flags: 2, channels: 1, sampleRate: 44100, streamID: 0xa1b2c3d4, sequence: 0, samplePosition: 0n, samples: floats(1, () => 0.5) }],
    ["audio/packet-stereo-1.bin", { flags: 1, channels: 2, sampleRate: 48000, streamID: 7, sequence: 12345, samplePosition: 12345n * 128n, samples: Float32Array.of(-1, 0.25) }],
    ["audio/packet-mono-256.bin", { flags: 0, channels: 1, sampleRate: 96000, streamID: 0xffffffff, sequence: 0xffffffff, samplePosition: 0xffffffffn * 256n, samples: floats(256, (i) => i / 256 - 0.5) }],
    ["audio/packet-stereo-256.bin", { flags: 3, channels: 2, sampleRate: 88200, streamID: 42, sequence: 2, samplePosition: 512n, samples: floats(512, (i) => (i % 7) * 0.125 - 0.375) }],
  ];
  for (const [file, expected] of goldens) {
    const bytes = fixtureBytes(file);
    const decoded = decodeAudioPacket(bytes, fixtureKey);
    assert.ok(decoded.ok, file);
    assert.deepEqual(decoded.value, expected, file);
    assert.deepEqual(encoded(decoded.value), bytes, file);
    assert.deepEqual(encoded(expected), bytes, file);
  }
});

test("round trips, sizes and derived values", () => {
  const packet = stereoPacket(128);
  const bytes = encoded(packet);
  assert.equal(bytes.length, 1068);
  assert.deepEqual(decodeAudioPacket(bytes, fixtureKey), { ok: true, value: packet });
  assert.equal(frameCount(packet), 128);
  assert.equal(endPosition(packet), 512n);
  assert.equal(encoded(stereoPacket(256)).length, 2092);

  const noChannels = { ...packet, channels: 0, samplePosition: 77n, samples: Float32Array.of(1, 2, 3) };
  assert.equal(frameCount(noChannels), 0);
  assert.equal(endPosition(noChannels), 77n);

  // Unknown flag bits and positions beyond 2^53 are carried exactly.
  const odd = { ...stereoPacket(1), flags: 0x84, samplePosition: 2n ** 64n - 128n };
  assert.deepEqual(decodeAudioPacket(encoded(odd), fixtureKey), { ok: true, value: odd });
});

test("every bit pattern of a sample survives both ways, NaNs included", () => {
  const good = encoded(stereoPacket(4));
  const patterns = [0x7fc00001, 0xffffffff, 0x7f800001, 0x80000000, 0x00000001, 0x7f7fffff];
  const datagram = good.slice();
  const view = new DataView(datagram.buffer);
  patterns.forEach((bits, i) => view.setUint32(28 + 4 * i, bits, true));
  const sealed = resealed(datagram);
  const decoded = decodeAudioPacket(sealed, fixtureKey);
  assert.ok(decoded.ok);
  assert.deepEqual(encoded(decoded.value), sealed);
});

test("encoding refuses bad packets", () => {
  const base = { flags: 0, streamID: 1, sequence: 0, samplePosition: 0n };
  const rows: [string, AudioPacket, AudioPacketEncodeError][] = [
    ["no channels", { ...base, channels: 0, sampleRate: 48000, samples: new Float32Array(1) }, "badChannels"],
    ["three channels", { ...base, channels: 3, sampleRate: 48000, samples: new Float32Array(3) }, "badChannels"],
    ["rate 22050", { ...base, channels: 1, sampleRate: 22050, samples: new Float32Array(1) }, "badSampleRate"],
    ["no samples", { ...base, channels: 1, sampleRate: 48000, samples: new Float32Array(0) }, "badSampleCount"],
    ["3 samples in stereo", { ...base, channels: 2, sampleRate: 48000, samples: new Float32Array(3) }, "badSampleCount"],
    ["257 mono frames", { ...base, channels: 1, sampleRate: 48000, samples: new Float32Array(257) }, "tooManyFrames"],
    ["257 stereo frames", { ...base, channels: 2, sampleRate: 44100, samples: new Float32Array(514) }, "tooManyFrames"],
  ];
  for (const [name, packet, error] of rows) assert.deepEqual(encodeAudioPacket(packet, fixtureKey), { ok: false, error }, name);
  assert.ok(encodeAudioPacket({ ...base, channels: 1, sampleRate: 48000, samples: new Float32Array(256) }, fixtureKey).ok);
});

test("decoding checks in order; the earlier check decides", () => {
  const good = encoded(stereoPacket(128));
  const oneMonoFrame = new Uint8Array(48);
  oneMonoFrame.set([0x4b, 0x4c, 0x44, 0x4d, 1, 0, 1, 0]);
  new DataView(oneMonoFrame.buffer).setUint32(8, 44100, true);
  const rate22050 = [0x22, 0x56, 0, 0];
  const flipLast = (d: Uint8Array) => {
    const out = d.slice();
    out[out.length - 1] = (out[out.length - 1] ?? 0) ^ 1;
    return out;
  };
  const rows: [string, Uint8Array, typeof fixtureKey, AudioPacketDecodeError | null][] = [
    ["47 bytes", good.slice(0, 47), fixtureKey, { kind: "tooShort" }],
    ["empty", new Uint8Array(0), fixtureKey, { kind: "tooShort" }],
    ["bad magic", edited(good, 0, [0x4b, 0x4c, 0x44, 0x53]), fixtureKey, { kind: "badMagic" }],
    ["other key", good, otherKey, { kind: "badAuthentication" }],
    ["version 2", edited(good, 4, [2]), fixtureKey, { kind: "unsupportedVersion", value: 2 }],
    ["0 channels", edited(good, 6, [0]), fixtureKey, { kind: "badChannels", value: 0 }],
    ["3 channels", edited(good, 6, [3]), fixtureKey, { kind: "badChannels", value: 3 }],
    ["rate 22050", edited(good, 8, rate22050), fixtureKey, { kind: "badSampleRate", value: 22050 }],
    ["stereo payload of 4 bytes", resealed(good.slice(0, 48)), fixtureKey, { kind: "badPayloadLength", value: 4 }],
    ["257 mono frames", resealed(Uint8Array.from({ length: 44 + 257 * 4 }, (_, i) => (i < 28 ? (edited(good, 6, [1])[i] ?? 0) : 0))), fixtureKey, { kind: "tooManyFrames", value: 257 }],
    ["one mono frame in 48 bytes", resealed(oneMonoFrame), fixtureKey, null],
    ["bad magic and bad MAC", flipLast(Uint8Array.from(good, (b, i) => (i === 0 ? 0x58 : b))), fixtureKey, { kind: "badMagic" }],
    ["short and bad magic", new Uint8Array(47).fill(0x58), fixtureKey, { kind: "tooShort" }],
    ["bad MAC and version 2", flipLast(edited(good, 4, [2])), fixtureKey, { kind: "badAuthentication" }],
    ["version 2 and 3 channels", edited(edited(good, 4, [2]), 6, [3]), fixtureKey, { kind: "unsupportedVersion", value: 2 }],
    ["3 channels and rate 22050", edited(edited(good, 8, rate22050), 6, [3]), fixtureKey, { kind: "badChannels", value: 3 }],
    ["rate 22050 and payload 4", resealed(edited(good, 8, rate22050).slice(0, 48)), fixtureKey, { kind: "badSampleRate", value: 22050 }],
  ];
  for (const [name, datagram, key, error] of rows) {
    const decoded = decodeAudioPacket(datagram, key);
    if (error === null) {
      assert.ok(decoded.ok, name);
      assert.equal(frameCount(decoded.value), 1, name);
    } else {
      assert.deepEqual(decoded, { ok: false, error }, name);
    }
  }
});

test("flipping any single byte fails: the magic as such, everything else by its MAC", () => {
  const good = encoded(stereoPacket(16));
  for (let i = 0; i < good.length; i++) {
    const flipped = good.slice();
    flipped[i] = (flipped[i] ?? 0) ^ 0x01;
    const decoded = decodeAudioPacket(flipped, fixtureKey);
    assert.deepEqual(decoded, { ok: false, error: { kind: i < 4 ? "badMagic" : "badAuthentication" } }, `byte ${i}`);
  }
});

test("a view into a larger buffer decodes like a copy of its bytes", () => {
  const good = encoded(stereoPacket(3));
  const larger = new Uint8Array(good.length + 13);
  larger.set(good, 5);
  assert.deepEqual(decodeAudioPacket(larger.subarray(5, 5 + good.length), fixtureKey), decodeAudioPacket(good, fixtureKey));
});

test("random datagrams never throw and are never accepted without the key", () => {
  let seed = 1;
  const next = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 0xff;
  for (let n = 0; n < 3000; n++) {
    const datagram = Uint8Array.from({ length: next() * 9 }, next);
    if (n % 2 === 0 && datagram.length >= 4) datagram.set([0x4b, 0x4c, 0x44, 0x4d]);
    const decoded = decodeAudioPacket(datagram, fixtureKey);
    assert.equal(decoded.ok, false);
  }
});
