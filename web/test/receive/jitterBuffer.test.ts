import { test } from "node:test";
import assert from "node:assert/strict";
import { JitterBuffer, type InsertResult } from "../../src/receive/jitterBuffer";
import { packet, sampleAt } from "./packets";

function buffer(target = 480, max: number | null = null, slack: number | null = null, window = 4800, crossfade = 0): JitterBuffer {
  return new JitterBuffer({ targetLatencyFrames: target, maxLatencyFrames: max, maxNackAttempts: 3, trimSlackFrames: slack, trimWindowFrames: window, crossfadeFrames: crossfade });
}

const missingOf = (b: JitterBuffer) => [...b.missing.keys()].sort((x, y) => x - y);

test("settings from milliseconds and frames", () => {
  const b = JitterBuffer.fromMilliseconds({ targetLatencyMs: 10, sampleRate: 48000, maxLatencyMs: 5, maxNackAttempts: 4, trimSlackMs: 2.5, trimWindowMs: 100, crossfadeMs: 1.5 });
  assert.deepEqual(
    [b.targetLatencyFrames, b.maxLatencyFrames, b.maxNackAttempts, b.trimSlackFrames, b.trimWindowFrames, b.crossfadeFrames],
    [480, 481, 4, 120, 4800, 72], // the maximum is at least target + 1
  );
  const rounded = JitterBuffer.fromMilliseconds({ targetLatencyMs: 0.0104166, sampleRate: 48000, maxLatencyMs: 1, maxNackAttempts: 1, trimSlackMs: null, trimWindowMs: 0, crossfadeMs: -1 });
  assert.deepEqual([rounded.targetLatencyFrames, rounded.trimSlackFrames, rounded.trimWindowFrames, rounded.crossfadeFrames], [1, null, 1, 0]);
  // Halves round away from zero: 1.5 → 2, and the receiver's 2.7 ms at 48 kHz is 130 frames.
  assert.equal(JitterBuffer.fromMilliseconds({ targetLatencyMs: 1, sampleRate: 1500, maxLatencyMs: 1, maxNackAttempts: 1, trimSlackMs: null, trimWindowMs: 1, crossfadeMs: 1 }).targetLatencyFrames, 2);
  assert.equal(JitterBuffer.fromMilliseconds({ targetLatencyMs: 60, sampleRate: 48000, maxLatencyMs: 250, maxNackAttempts: 2, trimSlackMs: null, trimWindowMs: 2000, crossfadeMs: 2.7 }).crossfadeFrames, 130);

  const frames = buffer(100, null, -5, 0, -3);
  assert.deepEqual([frames.maxLatencyFrames, frames.trimSlackFrames, frames.trimWindowFrames, frames.crossfadeFrames], [400, 0, 1, 0]);
  assert.equal(buffer(100, 50).maxLatencyFrames, 101);
  assert.throws(() => buffer(0), RangeError);
});

test("insert classifies packets and restarts on another stream, rate or channel count", () => {
  const b = buffer();
  const twin = { ...packet(0), sequence: 99 };
  const steps: [ReturnType<typeof packet>, InsertResult][] = [
    [packet(0), "accepted"],
    [twin, "duplicate"], // same position, another sequence
    [packet(1, { stream: 2 }), "restarted"],
    [packet(2, { stream: 2, channels: 1 }), "restarted"],
    [packet(3, { stream: 2, channels: 1, rate: 44100 }), "restarted"],
    [packet(4, { stream: 2, channels: 1, rate: 44100 }), "accepted"],
  ];
  for (const [p, expected] of steps) assert.equal(b.insert(p), expected, `sequence ${p.sequence}`);
  assert.equal(b.streamID, 2);
  assert.equal(b.bufferedFrames, 256);
});

test("playback starts once the span from the earliest start to the latest end reaches the target", () => {
  const b = buffer(480);
  for (const s of [10, 11, 12]) {
    b.insert(packet(s));
    assert.equal(b.state, "buffering");
  }
  b.insert(packet(13)); // 512 ≥ 480
  assert.equal(b.state, "playing");
  assert.equal(b.readPosition, 1280);

  const holes = buffer(480);
  holes.insert(packet(20));
  holes.insert(packet(23)); // a span of 512 with holes inside
  assert.equal(holes.state, "playing");
  assert.equal(holes.readPosition, 2560);
});

test("late packets, and the sequences that go missing", () => {
  const b = buffer(128);
  b.insert(packet(5)); // plays from 640
  b.insert(packet(8));
  assert.deepEqual(missingOf(b), [6, 7]);
  b.pull(128); // read position 768
  assert.equal(b.insert(packet(5)), "late"); // [640, 768) ends at the read position
  assert.equal(b.insert(packet(6)), "accepted"); // [768, 896)
  assert.deepEqual(missingOf(b), [7]);
  assert.equal(b.insert(packet(7)), "accepted");
  assert.deepEqual(missingOf(b), []);

  const cases: [number[], number[] | number][] = [
    [[10, 13], [11, 12]],
    [[10, 1036], []], // a jump of 1026 or more adds nothing
    [[10, 2000], []],
    [[10, 1035], 1024], // 1025 still counts: 1024 entries
    [[4294967295, 1], [0]], // across the wrap
    [[13, 10], []], // older: nothing
    [[10, 12, 11, 14], [13]], // a missing one that arrives leaves the list
  ];
  for (const [sequences, expected] of cases) {
    const fresh = buffer(1 << 20); // never starts playing
    for (const s of sequences) fresh.insert(packet(s, { frames: 1 }));
    const missing = missingOf(fresh);
    if (typeof expected === "number") assert.equal(missing.length, expected, sequences.join("→"));
    else assert.deepEqual(missing, expected, sequences.join("→"));
  }
});

test("NACK requests: oldest first, each at most maxNackAttempts times, none once unplayable", () => {
  const b = buffer(1 << 20);
  b.insert(packet(10));
  b.insert(packet(13));
  assert.deepEqual(b.nackRequests(1), [11]);
  assert.deepEqual(b.nackRequests(64), [11, 12]);
  assert.deepEqual(b.nackRequests(64), [11, 12]);
  assert.deepEqual(b.nackRequests(64), [12]); // 11 reached 3 attempts
  assert.deepEqual(b.nackRequests(64), []);
  assert.equal(b.missing.size, 2); // kept, not requested
  assert.deepEqual(b.nackRequests(0), []);

  // Oldest first across the wrap of the sequence numbers (positions go on counting).
  const wrap = buffer(1 << 20);
  wrap.insert(packet(4294967290, { frames: 1, position: 100 }));
  wrap.insert(packet(4294967294, { frames: 1, position: 104 }));
  wrap.insert(packet(1, { frames: 1, position: 107 }));
  assert.deepEqual(wrap.nackRequests(64), [4294967291, 4294967292, 4294967293, 4294967295, 0]);

  const played = buffer(128);
  played.insert(packet(1));
  played.insert(packet(3)); // 2 missing; plays from 128
  played.pull(256); // read position 384: block 2 ([256, 384)) can no longer play
  assert.deepEqual(played.nackRequests(64), []);
  assert.equal(played.missing.size, 0);

  // An estimate whose end falls below position 0 wraps as the library's 64-bit one does: it
  // still counts as playable.
  const early = buffer(1);
  early.insert(packet(5, { frames: 1, position: 0 }));
  early.insert(packet(9, { frames: 1, position: 1 })); // 6, 7, 8 would end at −1, 0, 1
  early.pull(1); // read position 1
  assert.deepEqual(early.nackRequests(64), [6]);
  assert.deepEqual(missingOf(early), [6]);
});

test("gaps, waiting and the return to buffering", () => {
  const b = buffer(384);
  b.insert(packet(0));
  b.insert(packet(2)); // span 384: playing, block 1 lost
  const first = b.pull(384);
  assert.deepEqual(first.report, { gapFrames: 128, waitingFrames: 0, skippedFrames: 0, trimmedFrames: 0 });
  assert.deepEqual(b.gaps, [{ start: 128, end: 256 }]);
  assert.equal(first.samples[0], sampleAt(0, 0));
  assert.equal(first.samples[2 * 128], 0);
  assert.equal(first.samples[2 * 256 + 1], sampleAt(256, 1));
  assert.equal(b.readPosition, 384);

  const dry = b.pull(100); // nothing left: waiting, back to buffering
  assert.deepEqual(dry.report, { gapFrames: 0, waitingFrames: 100, skippedFrames: 0, trimmedFrames: 0 });
  assert.equal(b.state, "buffering");
  assert.equal(b.readPosition, null);
  assert.equal(b.insert(packet(2)), "late"); // played already

  const partial = buffer(128);
  partial.insert(packet(0));
  partial.insert(packet(3)); // 1 and 2 missing, but the buffer holds 3 still
  partial.nackRequests(64);
  const half = partial.pull(200); // 128 from the packet, 72 of gap
  assert.deepEqual(half.report, { gapFrames: 72, waitingFrames: 0, skippedFrames: 0, trimmedFrames: 0 });
  const rest = partial.pull(400); // gap up to 384, 128 of audio, then 88 past the end
  assert.deepEqual(rest.report, { gapFrames: 184, waitingFrames: 88, skippedFrames: 0, trimmedFrames: 0 });
  assert.equal(partial.state, "buffering");
  assert.equal(partial.missing.size, 0);
});

test("gap records merge when contiguous and keep the newest 1000", () => {
  const b = buffer(1, 1 << 20);
  b.insert(packet(0, { frames: 10 }));
  b.insert(packet(3, { frames: 10 })); // hole [10, 30)
  b.pull(20);
  b.pull(10);
  assert.deepEqual(b.gaps, [{ start: 10, end: 30 }]);

  const many = buffer(1, 1 << 20);
  for (let i = 0; i <= 2002; i += 2) many.insert(packet(i, { frames: 1 })); // every other frame
  many.pull(2003);
  assert.equal(many.gaps.length, 1000);
  assert.deepEqual(many.gaps[0], { start: 3, end: 4 }); // the oldest went
  assert.deepEqual(many.gaps[999], { start: 2001, end: 2002 });
});

test("skips ahead only beyond the maximum latency", () => {
  for (const oneMore of [false, true]) {
    const b = buffer(256, 1024);
    for (let s = 0; s < 8; s++) b.insert(packet(s)); // 1024 frames ahead
    if (oneMore) b.insert(packet(8, { frames: 1, position: 1024 })); // ahead 1025
    const pulled = b.pull(128);
    assert.equal(pulled.report.skippedFrames, oneMore ? 1025 - 256 : 0);
    assert.equal(b.readPosition, oneMore ? 769 + 128 : 128);
    assert.equal(pulled.samples[0], sampleAt(oneMore ? 769 : 0, 0));
  }
});

test("crossfades across a skip in 32-bit float", () => {
  const b = buffer(256, 1024, null, 4800, 4);
  for (let s = 0; s < 9; s++) b.insert(packet(s)); // 1152 ahead: skip 896
  const pulled = b.pull(8);
  assert.equal(pulled.report.skippedFrames, 896);
  const f = Math.fround;
  for (let j = 0; j < 8; j++) {
    const fresh = sampleAt(896 + j, 0);
    const w = f((j + 1) / 5); // weights 1/5 … 4/5
    const expected = j < 4 ? f(f(sampleAt(j, 0) * f(1 - w)) + f(fresh * w)) : fresh;
    assert.equal(pulled.samples[2 * j], expected, `frame ${j}`);
  }
});

test("trims after a window spent above target + slack, never without slack", () => {
  const b = buffer(256, 4096, 64, 256, 0);
  for (let s = 0; s < 12; s++) b.insert(packet(s)); // 1536 buffered
  // Window of 256 pulled frames: ahead was 1536 then 1408; the minimum 1408 > 256 + 64.
  assert.equal(b.pull(128).report.trimmedFrames, 0);
  assert.equal(b.pull(128).report.trimmedFrames, 0);
  const trimmed = b.pull(128); // ahead now 1280: min(1408 − 256, 1280 − 256)
  assert.equal(trimmed.report.trimmedFrames, 1024);
  assert.equal(trimmed.samples[0], sampleAt(256 + 1024, 0));
  assert.equal(b.pull(128).report.trimmedFrames, 0);

  const untrimmed = buffer(256, 4096, null, 256, 0);
  for (let s = 0; s < 12; s++) untrimmed.insert(packet(s));
  for (let i = 0; i < 4; i++) assert.equal(untrimmed.pull(128).report.trimmedFrames, 0);

  // A window whose minimum is exactly target + slack is not trimmed.
  const atSlack = buffer(256, 4096, 64, 128, 0);
  for (let s = 0; s < 3; s++) atSlack.insert(packet(s));
  atSlack.pull(64); // ahead 384
  atSlack.pull(64); // ahead 320 = 256 + 64: the window ends
  atSlack.insert(packet(3));
  assert.equal(atSlack.pull(64).report.trimmedFrames, 0);
});

test("pulls before playing are waiting silence; mono streams keep their channel count", () => {
  const b = buffer(256);
  const waiting = b.pull(64);
  assert.equal(waiting.samples.length, 128); // two channels before any packet
  assert.deepEqual(waiting.report, { gapFrames: 0, waitingFrames: 64, skippedFrames: 0, trimmedFrames: 0 });
  assert.equal(b.pull(0).samples.length, 0);

  b.insert(packet(0, { frames: 256, channels: 1 }));
  const mono = b.pull(4);
  assert.equal(mono.samples.length, 4);
  assert.equal(mono.samples[1], sampleAt(1, 0));
});

test("a packet beyond 2^53 frames is refused before it changes anything", () => {
  const b = buffer(1);
  b.insert(packet(0));
  assert.throws(() => b.insert({ ...packet(1), samplePosition: 2n ** 53n }), RangeError);
  assert.equal(b.bufferedFrames, 128);
  assert.equal(b.streamID, 1);
});
