import assert from "node:assert/strict";
import { test } from "node:test";
import { ControlFramer, maxMessageBytes, type FramingError } from "../../src/control/controlFramer";
import type { ControlMessage } from "../../src/control/controlMessage";

function frameOf(text: string): Uint8Array {
  const body = new TextEncoder().encode(text);
  const bytes = new Uint8Array(4 + body.length);
  new DataView(bytes.buffer).setUint32(0, body.length);
  bytes.set(body, 4);
  return bytes;
}

function prefix(length: number): Uint8Array {
  const bytes = new Uint8Array(4);
  new DataView(bytes.buffer).setUint32(0, length);
  return bytes;
}

function frame(message: ControlMessage): Uint8Array {
  const bytes = ControlFramer.frame(message);
  assert.ok(bytes.ok);
  return bytes.value;
}

function join(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
  return out;
}

// A "hello" whose JSON text is exactly `bytes` long, padded in the device name.
function helloOfSize(bytes: number): ControlMessage {
  const bare = new TextEncoder().encode('{"hello":{"appVersion":"1","deviceName":"","protocolVersion":6},"type":"hello"}').length;
  return { type: "hello", hello: { protocolVersion: 6n, deviceName: "x".repeat(bytes - bare), appVersion: "1" } };
}

test("a frame is a big-endian length and the text", () => {
  assert.deepEqual(frame({ type: "bye" }), frameOf('{"type":"bye"}'));
});

test("split anywhere, frames arrive whole, once, in order", () => {
  const stream = join(frame({ type: "ping", t: 1n }), frame({ type: "pong", t: 2n }));
  for (let split = 0; split <= stream.length; split += 1) {
    const framer = new ControlFramer();
    const seen = [stream.subarray(0, split), stream.subarray(split)].flatMap((part) => {
      const messages = framer.feed(part);
      assert.ok(messages.ok);
      return messages.value;
    });
    assert.deepEqual(seen, [{ type: "ping", t: 1n }, { type: "pong", t: 2n }], `split at ${split}`);
  }
  const single = frame({ type: "ping", t: 42n });
  const framer = new ControlFramer();
  single.forEach((byte, i) => {
    const messages = framer.feed(new Uint8Array([byte]));
    assert.ok(messages.ok);
    assert.equal(messages.value.length, i + 1 === single.length ? 1 : 0);
  });
  assert.equal(framer.bufferedBytes, 0);
});

test("length prefixes", () => {
  const rows: [string, Uint8Array, FramingError | undefined][] = [
    ["0: an empty text is not a message", prefix(0), { kind: "badMessage" }],
    ["65536 waits for its payload", prefix(65536), undefined],
    ["65537 fails before its payload", prefix(65537), { kind: "messageTooLarge", length: 65537 }],
    ["4294967295", prefix(0xffffffff), { kind: "messageTooLarge", length: 0xffffffff }],
    ["not a message", frameOf('{"type":"nope"}'), { kind: "badMessage" }],
    ["not JSON", frameOf("hello"), { kind: "badMessage" }],
    ["three bytes of a prefix", new Uint8Array(3), undefined],
  ];
  for (const [name, bytes, error] of rows) {
    const result = new ControlFramer().feed(bytes);
    if (error === undefined) assert.deepEqual(result, { ok: true, value: [] }, name);
    else assert.deepEqual(result, { ok: false, error }, name);
  }
});

test("an error drops the messages of the same call; a too large prefix stays buffered", () => {
  const good = frame({ type: "ping", t: 1n });
  const bad = new ControlFramer();
  assert.deepEqual(bad.feed(join(good, frameOf("[]"))), { ok: false, error: { kind: "badMessage" } });
  assert.equal(bad.bufferedBytes, 0);
  const huge = new ControlFramer();
  assert.deepEqual(huge.feed(join(good, prefix(65537), new Uint8Array(1))), { ok: false, error: { kind: "messageTooLarge", length: 65537 } });
  assert.equal(huge.bufferedBytes, 5);
});

test("the largest message goes; one byte more does not", () => {
  const largest = frame(helloOfSize(maxMessageBytes));
  assert.equal(largest.length, 4 + maxMessageBytes);
  const read = new ControlFramer().feed(largest);
  assert.deepEqual(read, { ok: true, value: [helloOfSize(maxMessageBytes)] });
  assert.deepEqual(ControlFramer.frame(helloOfSize(maxMessageBytes + 1)), { ok: false, error: { kind: "messageTooLarge", length: 65537 } });
  const notFinite = ControlFramer.frame({ type: "transport", transport: { streamPosition: 0n, songSample: 0n, isPlaying: true, tempo: Infinity } });
  assert.equal(!notFinite.ok && notFinite.error.kind, "encoding");
});
