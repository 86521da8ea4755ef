import { test } from "node:test";
import assert from "node:assert/strict";
import { allMonitorModes, applyMonitorMode, monitorModeFromRawValue, type MonitorMode } from "../../src/receive/monitorMode";
import { PlaybackRing } from "../../src/receive/playbackRing";
import type { PositionRun } from "../../src/receive/positionRuns";

function stereo(frames: number, base: number): Float32Array {
  const samples = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    samples[2 * i] = base + i;
    samples[2 * i + 1] = -(base + i);
  }
  return samples;
}

test("capacity is a power of two of at least 256; writes stop at the free space", () => {
  for (const [requested, capacity] of [[0, 256], [256, 256], [300, 512], [4096, 4096]] as const) {
    assert.equal(new PlaybackRing(requested).capacityFrames, capacity);
  }
  const ring = new PlaybackRing(256);
  assert.equal(ring.freeFrames, 256);
  assert.equal(ring.write(stereo(300, 1), 300), 256);
  assert.equal(ring.queuedFrames, 256);
  assert.equal(ring.write(stereo(1, 1), 1), 0);
});

test("reading zero-fills what is missing and counts it as underrun", () => {
  const ring = new PlaybackRing(256);
  const reader = ring.reader();
  const left = new Float32Array(128).fill(9);
  const right = new Float32Array(128).fill(9);
  assert.equal(reader.readPlanar(left, right, 128), 0);
  assert.deepEqual([left, right], [new Float32Array(128), new Float32Array(128)]);
  assert.equal(ring.underrunFrames, 128);

  ring.write(stereo(100, 1), 100);
  left.fill(9);
  right.fill(9);
  assert.equal(reader.readPlanar(left, right, 128), 100);
  assert.deepEqual([left[99], right[99], left[100], right[127]], [100, -100, 0, 0]);
  assert.equal(ring.underrunFrames, 156);

  ring.write(stereo(10, 1), 10);
  left.fill(9);
  right.fill(7);
  assert.equal(reader.readPlanar(left, null, 16), 10); // no right destination
  assert.deepEqual([left[0], left[10], left[15], right[0]], [1, 0, 0, 7]);
  assert.equal(ring.underrunFrames, 162);
});

test("content and stream positions survive many wraps", () => {
  const ring = new PlaybackRing(256);
  const reader = ring.reader();
  const left = new Float32Array(96);
  const right = new Float32Array(96);
  let next = 0;
  let expected = 0;
  const positions: PositionRun[] = [];
  while (expected < 10 * 256) {
    next += ring.write(stereo(77, next), 77, 1000 + next); // as much as fits, in odd sizes
    const runs: PositionRun[] = [];
    const got = reader.readPlanar(left, right, 96, runs);
    for (let i = 0; i < got; i++) {
      assert.equal(left[i], expected + i);
      assert.equal(right[i], -(expected + i));
    }
    expected += got;
    positions.push(...runs.filter((run) => run.stream !== null));
    assert.equal(runs.reduce((sum, run) => sum + run.count, 0), 96);
  }
  // What was read was one contiguous stretch, reported in pieces that follow each other.
  let at = 1000;
  for (const run of positions) {
    assert.equal(run.stream, at);
    at += run.count;
  }
  assert.equal(at, 1000 + expected);
});

test("the positions of what was read: stream runs, audio not from the stream, and underrun", () => {
  const ring = new PlaybackRing(256);
  const reader = ring.reader();
  ring.write(stereo(10, 0), 10, null); // silence while buffering
  ring.write(stereo(20, 0), 20, 500);
  ring.write(stereo(5, 0), 5, 520); // continues: one run
  ring.write(stereo(5, 0), 5, 900); // a jump: another run
  const runs: PositionRun[] = [];
  reader.readPlanar(new Float32Array(50), new Float32Array(50), 50, runs);
  assert.deepEqual(runs, [
    { count: 10, stream: null },
    { count: 25, stream: 500 },
    { count: 5, stream: 900 },
    { count: 10, stream: null }, // zero-filled
  ]);
  ring.write(stereo(8, 0), 8, 905);
  const later: PositionRun[] = [];
  reader.readPlanar(new Float32Array(3), new Float32Array(3), 3, later);
  reader.readPlanar(new Float32Array(3), new Float32Array(3), 3, later);
  assert.deepEqual(later, [{ count: 6, stream: 905 }]);
});

test("monitor modes apply to stereo pairs in 32-bit float", () => {
  const cases: [MonitorMode, number[], number[], number][] = [
    ["stereo", [1, 0], [1, 0], 2],
    ["mono", [1, 0, 0.5, 0.25], [0.5, 0.5, 0.375, 0.375], 2],
    ["mono", [0.1, 0.2], [Math.fround(Math.fround(Math.fround(0.1) + Math.fround(0.2)) * 0.5), Math.fround(Math.fround(Math.fround(0.1) + Math.fround(0.2)) * 0.5)], 2],
    ["left", [1, 0.25], [1, 1], 2],
    ["right", [1, 0.25], [0.25, 0.25], 2],
    ["right", [1, 0.25, 7], [0.25, 0.25, 7], 2], // a trailing odd sample stays
    ["mono", [1, 0], [1, 0], 1], // one channel: never changed
    ["mono", [1], [1], 2],
  ];
  for (const [mode, input, output, channels] of cases) {
    const samples = Float32Array.from(input);
    applyMonitorMode(mode, samples, channels);
    assert.deepEqual(samples, Float32Array.from(output), `${mode} ${input.join(",")}`);
  }
  for (const mode of allMonitorModes) assert.equal(monitorModeFromRawValue(mode), mode);
  assert.deepEqual(allMonitorModes, ["stereo", "mono", "left", "right"]);
  assert.equal(monitorModeFromRawValue("Stereo"), null);
});
