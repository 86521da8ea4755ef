import assert from "node:assert/strict";
import { test } from "node:test";
import { AudioKey, SealingKey } from "../../src/audio/audioKey";
import { decodeAudioPacket, encodeAudioPacket } from "../../src/audio/audioPacket";
import { decodeAudioSubscribe, encodeAudioSubscribe } from "../../src/audio/audioSubscribe";
import { ControlFramer } from "../../src/control/controlFramer";
import { RecordSealer } from "../../src/control/sealedRecords";
import { fixtureBytes } from "../support/fixtures";

// Security version 2's datagrams and control records against the fixtures written from the wire
// format alone by tests/fixtures/v2/make_fixtures.py, which the library's tests read too.
const range = (first: number, last: number) => Uint8Array.from({ length: last - first }, (_, i) => first + i);
const audio = new SealingKey(range(0x40, 0x60));
const subscribe = new SealingKey(range(0x60, 0x80));
const recordKey = { key: range(0x80, 0xa0), iv: range(0xa0, 0xac) };

test("RFC 8439's AEAD vector, as OpenSSL writes it", () => {
  const key = range(0x80, 0xa0);
  const nonce = Uint8Array.from([7, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47]);
  const aad = Uint8Array.from([0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7]);
  const text = new TextEncoder().encode(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.",
  );
  const sealed = new SealingKey(key).seal(nonce, aad, text);
  assert.equal(Buffer.from(sealed.subarray(0, 16)).toString("hex"), "d31a8d34648e60db7b86afbc53ef7ec2");
  assert.equal(Buffer.from(sealed.subarray(text.length)).toString("hex"), "1ae10b594f09e26a7e902ecbd0600691");
  assert.deepEqual(new SealingKey(key).open(nonce, aad, sealed), text);
});

test("golden datagrams open and seal back to the same bytes", () => {
  for (const file of ["v2/packet-stereo-1.bin", "v2/packet-mono-128-retransmit.bin", "v2/packet-stereo-256.bin"]) {
    const bytes = fixtureBytes(file);
    const packet = decodeAudioPacket(bytes, audio);
    assert.ok(packet.ok, file);
    const again = encodeAudioPacket(packet.value, audio);
    assert.ok(again.ok, file);
    assert.deepEqual(again.value, bytes, file);
  }
  const first = decodeAudioPacket(fixtureBytes("v2/packet-stereo-1.bin"), audio);
  assert.ok(first.ok);
  assert.deepEqual([...first.value.samples], [0.5, -0.25]);
  for (const file of ["v2/subscribe.bin", "v2/unsubscribe.bin"]) {
    const bytes = fixtureBytes(file);
    const message = decodeAudioSubscribe(bytes, subscribe);
    assert.ok(message.ok, file);
    assert.deepEqual(encodeAudioSubscribe(message.value, subscribe), bytes, file);
  }
  const unsubscribe = decodeAudioSubscribe(fixtureBytes("v2/unsubscribe.bin"), subscribe);
  assert.deepEqual(unsubscribe.ok && unsubscribe.value, { kind: "unsubscribe", streamID: 0xa1b2c3d4, counter: 0x0102030405060708n });
});

test("a recorded datagram opens with no other key, and no changed byte opens", () => {
  const bytes = fixtureBytes("v2/packet-stereo-1.bin");
  for (const key of [subscribe, new SealingKey(new Uint8Array(32)), new AudioKey(range(0x40, 0x60))]) {
    const opened = decodeAudioPacket(bytes, key);
    assert.deepEqual(opened.ok ? "opened" : opened.error, { kind: "badAuthentication" });
  }
  for (let i = 0; i < bytes.length; i++) {
    const changed = bytes.slice();
    changed[i] = (changed[i] ?? 0) ^ 1;
    assert.equal(decodeAudioPacket(changed, audio).ok, false, `byte ${i}`);
  }
});

test("golden records read in order and seal back to the same bytes; anything else fails", () => {
  const bytes = fixtureBytes("v2/records.bin");
  const framer = new ControlFramer();
  framer.openRecords(recordKey);
  const read = framer.feed(bytes);
  assert.ok(read.ok);
  assert.deepEqual(read.value, [
    { type: "ping", t: 1n },
    { type: "pong", t: 2n },
  ]);
  const sealer = new RecordSealer(recordKey);
  const frames = [ControlFramer.frame({ type: "ping", t: 1n }, sealer), ControlFramer.frame({ type: "pong", t: 2n }, sealer)];
  assert.deepEqual(Buffer.concat(frames.map((f) => (f.ok ? f.value : new Uint8Array()))), Buffer.from(bytes));

  const first = bytes.subarray(0, 41);
  const second = bytes.subarray(41);
  for (const [name, stream] of [
    ["replayed", Buffer.concat([first, first])],
    ["dropped", second],
    ["swapped", Buffer.concat([second, first])],
  ] as const) {
    const reader = new ControlFramer();
    reader.openRecords(recordKey);
    const result = reader.feed(new Uint8Array(stream));
    assert.deepEqual(result.ok ? "read" : result.error, { kind: "badRecord" }, name);
  }
});
