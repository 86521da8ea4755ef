import { test } from "node:test";
import assert from "node:assert/strict";
import { PlayedRecording } from "../../src/output/playedRecording";
import { WorkletFeeder } from "../../src/output/workletFeeder";
import type { FromProcessor, ToProcessor } from "../../src/output/workletMessages";
import { PlaybackRing } from "../../src/receive/playbackRing";
import { VirtualTime } from "../receive/support/virtualTime";
import { loadProcessor } from "./support/loadProcessor";

const ramp = (frames: number, from: number) => Float32Array.from({ length: frames }, (_, i) => from + i);
const quantum = () => [[new Float32Array(128), new Float32Array(128)]];

function interleaved(frames: number, from: number): Float32Array {
  const out = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    out[2 * i] = from + i;
    out[2 * i + 1] = -(from + i);
  }
  return out;
}

test("the processor plays what was posted, silence when nothing is, and says which was which", () => {
  const processor = loadProcessor({ ackFrames: 256 });
  processor.receive({ type: "audio", left: ramp(200, 1), right: ramp(200, 1001) });
  processor.receive({ type: "audio", left: ramp(100, 201), right: ramp(100, 1201) });
  const played: Float32Array[] = [];
  for (let q = 0; q < 3; q++) {
    const outputs = quantum();
    assert.equal(processor.process(outputs), true);
    played.push(...(outputs[0] ?? []));
  }
  assert.deepEqual(played[0], ramp(128, 1));
  assert.deepEqual(played[2], ramp(128, 129));
  assert.deepEqual(played[4], Float32Array.from({ length: 128 }, (_, i) => (i < 44 ? 257 + i : 0)));
  assert.deepEqual(played[5]?.subarray(0, 44), ramp(44, 1257));

  // A report every 256 frames; this one is due at 512.
  assert.equal(processor.posted.length, 1);
  const first = processor.posted[0];
  assert.deepEqual([first?.frames, first?.silent], [256, []]);
  assert.deepEqual(first?.left, ramp(256, 1));
  assert.deepEqual(first?.right, ramp(256, 1001));
  processor.receive({ type: "echo", on: false }); // from the next batch on
  processor.process(quantum());
  const second = processor.posted[1];
  assert.deepEqual([second?.frames, second?.silent], [256, [44, 212]]); // 44 played, then silence
  assert.equal(second?.left?.length, 256); // echoed whole
  processor.process(quantum());
  processor.process(quantum());
  assert.deepEqual(processor.posted[2], { type: "played", frames: 256, silent: [0, 256], left: null, right: null });
});

test("the processor copes with render quanta of other sizes and a mono output", () => {
  const processor = loadProcessor({ ackFrames: 100 });
  processor.receive({ type: "audio", left: ramp(600, 1), right: ramp(600, 1) });
  const big = [[new Float32Array(512)]]; // larger than the batch
  processor.process(big);
  assert.deepEqual(big[0]?.[0], ramp(512, 1));
  assert.deepEqual(processor.posted.map((m) => m.frames), [512]);
  assert.deepEqual(processor.posted[0]?.right, ramp(512, 1)); // the left echoed as right
  processor.process([[]]); // no channels: nothing
  assert.equal(processor.posted.length, 1);
});

// The feeder on the main thread, the processor on the audio thread, messages crossing with a
// delay: what the recording says was played is what the processor played, with the stream
// positions of the ring, and silence where the processor ran dry.
test("feeder and processor: the cushion, the recording and its positions", () => {
  const time = new VirtualTime();
  const ring = new PlaybackRing(8192);
  const recording = new PlayedRecording(48000, 1);
  const processor = loadProcessor({ ackFrames: 256, echo: true });
  let hop = 1; // ms a message takes between the threads, in order
  const channel = () => {
    let last = 0;
    return (deliver: () => void) => {
      last = Math.max(time.now() + hop, last);
      time.after(last - time.now(), deliver);
    };
  };
  const toWorklet = channel();
  const toMain = channel();
  const toProcessor: ToProcessor[] = [];
  const feeder = new WorkletFeeder(ring.reader(), recording, { cushionFrames: 1024 }, (message) => {
    toProcessor.push(message);
    toWorklet(() => processor.receive(message));
  });
  processor.onPost = (message: FromProcessor) => toMain(() => feeder.played(message));
  assert.equal(feeder.wantsEcho, true);

  ring.write(new Float32Array(600), 300, null); // silence while buffering
  ring.write(interleaved(7800, 1), 7800, 0); // then the stream from its start
  feeder.start();
  assert.equal(feeder.inFlightFrames, 1024);
  const heard: number[] = [];
  time.every(128 / 48, 128 / 48, () => {
    const outputs = quantum();
    processor.process(outputs);
    heard.push(...(outputs[0]?.[0] ?? []));
  });
  time.advance(40);
  assert.ok(feeder.inFlightFrames <= 1024 && feeder.inFlightFrames > 512);

  hop = 30; // the main thread stalls: the processor runs dry meanwhile
  time.advance(35);
  hop = 1;
  time.advance(60);

  const snapshot = recording.snapshot();
  assert.equal(snapshot.startPosition, 0);
  const silentRuns = snapshot.runs.filter((run) => run.stream === null);
  assert.equal(silentRuns.length, 1, JSON.stringify(snapshot.runs));
  let position = 0;
  let index = 0;
  for (const run of snapshot.runs) {
    for (let i = 0; i < run.count; i++, index++) {
      const expected = run.stream === null ? 0 : position + i + 1;
      assert.equal(snapshot.left[index], expected, `frame ${index}`);
      assert.equal(snapshot.right[index], run.stream === null ? 0 : -expected, `frame ${index}`);
    }
    if (run.stream !== null) {
      assert.equal(run.stream, position);
      position += run.count;
    }
  }
  // The recording is exactly what the processor played, from the stream's first frame on.
  const first = heard.indexOf(1);
  assert.deepEqual(Array.from(snapshot.left), heard.slice(first, first + snapshot.frames));
  assert.ok(toProcessor.every((m) => m.type === "audio"));
});

test("the feeder stops the echo once the recording is full", () => {
  const ring = new PlaybackRing(1024);
  const recording = new PlayedRecording(1000, 0.3); // 300 frames
  const posted: ToProcessor[] = [];
  const feeder = new WorkletFeeder(ring.reader(), recording, { cushionFrames: 512 }, (m) => posted.push(m));
  ring.write(interleaved(1000, 1), 1000, 0);
  feeder.start();
  const echo = (frames: number, from: number): FromProcessor => ({ type: "played", frames, silent: [], left: ramp(frames, from), right: ramp(frames, from) });
  feeder.played(echo(256, 1));
  assert.equal(posted.filter((m) => m.type === "echo").length, 0);
  feeder.played(echo(256, 257));
  assert.deepEqual(posted.filter((m) => m.type === "echo"), [{ type: "echo", on: false }]);
  assert.equal(recording.snapshot().frames, 300);
  feeder.played({ type: "played", frames: 256, silent: [], left: null, right: null });
  assert.equal(posted.filter((m) => m.type === "echo").length, 1);

  const silentFeeder = new WorkletFeeder(ring.reader(), null, { cushionFrames: 64 }, () => {});
  assert.equal(silentFeeder.wantsEcho, false);
});
