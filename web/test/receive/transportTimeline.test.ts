import { test } from "node:test";
import assert from "node:assert/strict";
import { TransportTimeline } from "../../src/receive/transportTimeline";

test("anchors map stream positions to song positions while playing", () => {
  const timeline = new TransportTimeline();
  timeline.add({ stream: 1000, song: 5000, isPlaying: true });
  timeline.add({ stream: 2000, song: 0, isPlaying: false });
  assert.deepEqual([timeline.song(1500), timeline.song(2500), timeline.song(500), timeline.song(1000)], [5500, null, null, 5000]);
  assert.deepEqual(timeline.segments(1500, 1000), [
    { offset: 0, count: 500, song: 5500 },
    { offset: 500, count: 500, song: null },
  ]);
  assert.deepEqual(timeline.segments(0, 1500), [
    { offset: 0, count: 1000, song: null },
    { offset: 1000, count: 500, song: 5000 },
  ]);
  assert.deepEqual(timeline.segments(0, 0), []);
});

test("pruning keeps the anchor that still maps the position; the list keeps the newest 512", () => {
  const timeline = new TransportTimeline();
  timeline.add({ stream: 1000, song: 5000, isPlaying: true });
  timeline.add({ stream: 2000, song: 0, isPlaying: false });
  timeline.add({ stream: 500, song: 1, isPlaying: true }); // out of order: sorted in
  assert.deepEqual(timeline.anchors.map((a) => a.stream), [500, 1000, 2000]);
  timeline.prune(1500);
  assert.deepEqual(timeline.anchors, [
    { stream: 1000, song: 5000, isPlaying: true },
    { stream: 2000, song: 0, isPlaying: false },
  ]);
  timeline.prune(10); // no anchor at or before: nothing changes
  assert.equal(timeline.anchors.length, 2);

  timeline.add({ stream: 2000, song: 7, isPlaying: true }); // same stream: replaced, not added
  assert.equal(timeline.anchors.length, 2);
  assert.equal(timeline.song(2001), 8);

  const full = new TransportTimeline();
  for (let i = 0; i < 513; i++) full.add({ stream: i * 10, song: 0, isPlaying: true });
  assert.equal(full.anchors.length, 512);
  assert.equal(full.anchors[0]?.stream, 10);
});
