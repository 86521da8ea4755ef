import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { AudioKey, constantTimeEqual } from "../../src/audio/audioKey";
import { fixtureKeyBytes } from "./keys";

test("tags are the first 16 bytes of HMAC-SHA256, as another implementation computes them", () => {
  const key = new AudioKey(fixtureKeyBytes);
  for (const length of [0, 1, 20, 63, 64, 65, 1052, 2076]) {
    const message = Uint8Array.from({ length }, (_, i) => (i * 31 + length) & 0xff);
    const expected = createHmac("sha256", fixtureKeyBytes).update(message).digest().subarray(0, 16);
    assert.deepEqual(key.tag(message), new Uint8Array(expected), `length ${length}`);
    // A view into a larger buffer is hashed as its own bytes.
    const padded = new Uint8Array(length + 8);
    padded.set(message, 5);
    assert.deepEqual(key.tag(padded.subarray(5, 5 + length)), new Uint8Array(expected));
  }
});

test("the key's bytes are not kept: changing them afterwards changes nothing", () => {
  const bytes = fixtureKeyBytes.slice();
  const key = new AudioKey(bytes);
  const before = key.tag(new Uint8Array([1, 2, 3]));
  bytes.fill(0);
  assert.deepEqual(key.tag(new Uint8Array([1, 2, 3])), before);
});

test("a key that is not 32 bytes is a programming error", () => {
  for (const length of [0, 16, 31, 33]) assert.throws(() => new AudioKey(new Uint8Array(length)), RangeError);
});

test("constant-time comparison", () => {
  const a = Uint8Array.from({ length: 16 }, (_, i) => i);
  assert.equal(constantTimeEqual(a, a.slice()), true);
  for (const at of [0, 7, 15]) {
    const b = a.slice();
    b[at] = (b[at] ?? 0) ^ 0x80;
    assert.equal(constantTimeEqual(a, b), false, `byte ${at}`);
  }
  assert.equal(constantTimeEqual(a, a.subarray(0, 15)), false);
});
