import { test } from "node:test";
import assert from "node:assert/strict";
import { PlayedRecording } from "../../src/output/playedRecording";

const ramp = (frames: number, from: number) => Float32Array.from({ length: frames }, (_, i) => from + i);

test("recording starts at the stream's first frame and keeps every frame after it", () => {
  const recording = new PlayedRecording(1000, 0.02); // 20 frames
  recording.append(ramp(4, 0), ramp(4, 100), 4, [{ count: 4, stream: null }]); // buffering silence
  assert.equal(recording.snapshot().frames, 0);
  recording.append(ramp(6, 10), ramp(6, 110), 6, [
    { count: 2, stream: null },
    { count: 4, stream: 5000 },
  ]);
  recording.append(ramp(6, 20), ramp(6, 120), 6, [
    { count: 2, stream: 5004 }, // continues
    { count: 1, stream: null }, // an underrun
    { count: 3, stream: 5006 },
  ]);
  const snapshot = recording.snapshot();
  assert.equal(snapshot.startPosition, 5000);
  assert.equal(snapshot.sampleRate, 1000);
  assert.deepEqual(snapshot.left, Float32Array.of(12, 13, 14, 15, 20, 21, 22, 23, 24, 25));
  assert.deepEqual(snapshot.right, Float32Array.of(112, 113, 114, 115, 120, 121, 122, 123, 124, 125));
  assert.deepEqual(snapshot.runs, [
    { count: 6, stream: 5000 },
    { count: 1, stream: null },
    { count: 3, stream: 5006 },
  ]);
  assert.equal(snapshot.complete, false);
});

test("recording stops at its bound; snapshots are copies", () => {
  const recording = new PlayedRecording(1000, 0.01); // 10 frames
  recording.append(ramp(8, 0), ramp(8, 0), 8, [{ count: 8, stream: 0 }]);
  const early = recording.snapshot();
  recording.append(ramp(8, 8), ramp(8, 8), 8, [{ count: 8, stream: 8 }]);
  assert.equal(recording.isRecording, false);
  const full = recording.snapshot();
  assert.deepEqual(full.left, ramp(10, 0));
  assert.deepEqual(full.runs, [{ count: 10, stream: 0 }]);
  assert.equal(full.complete, true);
  assert.equal(early.frames, 8);
  early.left[0] = 99;
  assert.equal(recording.snapshot().left[0], 0);

  const none = new PlayedRecording(48000, 0);
  none.append(ramp(8, 0), ramp(8, 0), 8, [{ count: 8, stream: 0 }]);
  assert.deepEqual([none.isRecording, none.snapshot().frames, none.snapshot().complete], [false, 0, false]);
});
