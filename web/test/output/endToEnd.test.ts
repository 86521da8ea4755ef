import { test } from "node:test";
import assert from "node:assert/strict";
import { PlayedRecording, type RecordingSnapshot } from "../../src/output/playedRecording";
import { playFromRing } from "../../src/output/playFromRing";
import { WorkletFeeder } from "../../src/output/workletFeeder";
import type { FromProcessor } from "../../src/output/workletMessages";
import { sampleAt } from "../receive/packets";
import { ReceiverWorld } from "../receive/support/receiverWorld";
import { loadProcessor } from "./support/loadProcessor";

// Where the recording differs from the sender's signal at the stream positions it names.
function differences(snapshot: RecordingSnapshot, expected: (frame: number, channel: number) => number): string[] {
  const found: string[] = [];
  let index = 0;
  for (const run of snapshot.runs) {
    for (let i = 0; i < run.count; i++, index++) {
      const frame = run.stream === null ? null : run.stream + i;
      for (const [channel, samples] of [snapshot.left, snapshot.right].entries()) {
        const want = frame === null ? 0 : expected(frame, channel);
        if (!Object.is(samples[index], want)) found.push(`frame ${index} (stream ${frame}) channel ${channel}: ${samples[index]} ≠ ${want}`);
      }
    }
  }
  return found;
}

// A script processor's buffers of 1024 frames, each read at once from the ring, the receiver
// pumped first: the recording is the sender's signal, bit for bit, from the stream's first frame.
test("the script-processor path records what the sender sent, bit for bit", () => {
  for (const [channels, mode] of [[2, "stereo"], [1, "stereo"], [2, "mono"]] as const) {
    const world = new ReceiverWorld({ channels, outputPeriodFrames: () => 1024 });
    world.receiver.setMode(mode);
    const recording = new PlayedRecording(48000, 2);
    const reader = world.ring.reader();
    const left = new Float32Array(1024);
    const right = new Float32Array(1024);
    world.start();
    world.time.every(1024 / 48, 1024 / 48, () => {
      world.receiver.pump();
      playFromRing(reader, left, right, recording);
    });
    world.advance(0.01);
    world.sender.play();
    world.advance(2.5);

    const snapshot = recording.snapshot();
    const label = `${channels} channels, ${mode}`;
    assert.equal(snapshot.complete, true, label);
    assert.equal(snapshot.startPosition, 0, label);
    assert.deepEqual(snapshot.runs, [{ count: 96000, stream: 0 }], label); // no underrun, no jump
    const f = Math.fround;
    const expected = (frame: number, channel: number) => {
      if (channels === 1) return sampleAt(frame, 0);
      if (mode === "mono") return f(f(sampleAt(frame, 0) + sampleAt(frame, 1)) * 0.5);
      return sampleAt(frame, channel);
    };
    assert.deepEqual(differences(snapshot, expected).slice(0, 5), [], label);
  }
});

// With losses nobody repairs, the recording still names every frame's stream position: the
// lost packets are the stretches of silence at their own positions, and nothing else differs.
test("losses show in the recording at their stream positions", () => {
  const world = new ReceiverWorld();
  world.answerNacks = false;
  world.down.impair({ loss: 0.03, seed: 5 });
  const recording = new PlayedRecording(48000, 2);
  world.start();
  const reader = world.ring.reader();
  const block = new Float32Array(240);
  const other = new Float32Array(240);
  world.time.every(5, 5, () => playFromRing(reader, block, other, recording));
  world.sender.play();
  world.advance(2.5);
  const snapshot = recording.snapshot();
  assert.deepEqual(snapshot.runs, [{ count: 96000, stream: snapshot.startPosition }]);
  const silent = differences(snapshot, sampleAt).length / 2;
  assert.ok(silent > 0 && silent % 128 === 0, `${silent} frames differ`);
  assert.ok(silent <= (world.lastStats()?.gapFrames ?? 0));
});

// The worklet path end to end: receiver, ring, feeder on the main thread, the worklet's own
// code on the audio thread; messages cross in order after a moment.
test("the worklet path records what the sender sent, bit for bit", () => {
  const world = new ReceiverWorld({ outputPeriodFrames: () => 256 });
  const recording = new PlayedRecording(48000, 2);
  const processor = loadProcessor({ ackFrames: 256, echo: true });
  const feeder = new WorkletFeeder(
    world.ring.reader(),
    recording,
    { cushionFrames: 1920 },
    (message) => world.time.after(0.3, () => processor.receive(message)),
    () => world.receiver.pump(),
  );
  processor.onPost = (message: FromProcessor) => world.time.after(0.3, () => feeder.played(message));
  world.start();
  feeder.start();
  world.time.every(128 / 48, 128 / 48, () => processor.process([[new Float32Array(128), new Float32Array(128)]]));
  world.sender.play();
  world.advance(2.5);

  const snapshot = recording.snapshot();
  assert.equal(snapshot.startPosition, 0);
  assert.deepEqual(snapshot.runs, [{ count: 96000, stream: 0 }]);
  assert.deepEqual(differences(snapshot, sampleAt).slice(0, 5), []);
});
