import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import {
  decodeAudioSubscribe,
  encodeAudioSubscribe,
  looksLikeSubscribe,
  type AudioSubscribe,
  type AudioSubscribeDecodeError,
} from "../../src/audio/audioSubscribe";
import { fixtureBytes } from "../support/fixtures";
import { fixtureKey, fixtureKeyBytes, otherKey } from "./keys";

function resealed(datagram: Uint8Array): Uint8Array {
  const out = datagram.slice();
  out.set(createHmac("sha256", fixtureKeyBytes).update(out.subarray(0, 20)).digest().subarray(0, 16), 20);
  return out;
}

function edited(datagram: Uint8Array, offset: number, value: number): Uint8Array {
  const out = datagram.slice();
  out[offset] = value;
  return resealed(out);
}

// Written once from the wire format by tests/fixtures/audio/make_fixtures.py.
test("golden datagrams decode to their values and encode back to the same bytes", () => {
  const goldens: [string, AudioSubscribe][] = [
    ["audio/subscribe.bin", { kind: "subscribe", streamID: 0xa1b2c3d4, counter: 1n }],
    ["audio/unsubscribe.bin", { kind: "unsubscribe", streamID: 0xa1b2c3d4, counter: 0x0102030405060708n }],
  ];
  for (const [file, expected] of goldens) {
    const bytes = fixtureBytes(file);
    assert.equal(looksLikeSubscribe(bytes), true, file);
    assert.deepEqual(decodeAudioSubscribe(bytes, fixtureKey), { ok: true, value: expected }, file);
    assert.deepEqual(encodeAudioSubscribe(expected, fixtureKey), bytes, file);
  }
});

test("round trip, size and reserved bytes", () => {
  const message: AudioSubscribe = { kind: "unsubscribe", streamID: 99, counter: 2n ** 64n - 1n };
  const bytes = encodeAudioSubscribe(message, fixtureKey);
  assert.equal(bytes.length, 36);
  assert.equal(bytes[6], 0);
  assert.equal(bytes[7], 0);
  assert.deepEqual(decodeAudioSubscribe(bytes, fixtureKey), { ok: true, value: message });
});

test("decoding checks in order; the earlier check decides", () => {
  const good = encodeAudioSubscribe({ kind: "subscribe", streamID: 5, counter: 6n }, fixtureKey);
  const flip = (d: Uint8Array, at: number) => {
    const out = d.slice();
    out[at] = (out[at] ?? 0) ^ 1;
    return out;
  };
  const longer = new Uint8Array(37);
  longer.set(good);
  const rows: [string, Uint8Array, typeof fixtureKey, AudioSubscribeDecodeError, boolean][] = [
    ["35 bytes", good.slice(0, 35), fixtureKey, { kind: "badLength" }, false],
    ["37 bytes", longer, fixtureKey, { kind: "badLength" }, false],
    ["bad magic", edited(good, 3, 0x4d), fixtureKey, { kind: "badMagic" }, false],
    ["other phone's key", good, otherKey, { kind: "badAuthentication" }, true],
    ["flipped reserved byte", flip(good, 7), fixtureKey, { kind: "badAuthentication" }, true],
    ["version 2", edited(good, 4, 2), fixtureKey, { kind: "unsupportedVersion", value: 2 }, true],
    ["kind 3", edited(good, 5, 3), fixtureKey, { kind: "badKind", value: 3 }, true],
    ["kind 0", edited(good, 5, 0), fixtureKey, { kind: "badKind", value: 0 }, true],
    ["35 bytes and bad magic", flip(good.slice(0, 35), 0), fixtureKey, { kind: "badLength" }, false],
    ["bad magic and bad MAC", flip(flip(good, 0), 35), fixtureKey, { kind: "badMagic" }, false],
    ["bad MAC and version 2", flip(edited(good, 4, 2), 35), fixtureKey, { kind: "badAuthentication" }, true],
    ["version 2 and kind 3", edited(edited(good, 4, 2), 5, 3), fixtureKey, { kind: "unsupportedVersion", value: 2 }, true],
  ];
  for (const [name, datagram, key, error, looks] of rows) {
    assert.deepEqual(decodeAudioSubscribe(datagram, key), { ok: false, error }, name);
    assert.equal(looksLikeSubscribe(datagram), looks, name);
  }
});
