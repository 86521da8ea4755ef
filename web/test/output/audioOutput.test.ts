import { test } from "node:test";
import assert from "node:assert/strict";
import { AudioOutputError, startAudioOutput } from "../../src/output/audioOutput";
import { publishOutputProbe } from "../../src/output/outputProbe";
import { chooseOutputPath, outputLatencyOf } from "../../src/output/outputPath";
import { PlaybackRing } from "../../src/receive/playbackRing";
import { FakeBuffer, FakeContext, FakeWorkletNode, withFakeWebAudio } from "./support/fakeWebAudio";

function ringWith(frames: number): PlaybackRing {
  const ring = new PlaybackRing(4096);
  const samples = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    samples[2 * i] = i + 1;
    samples[2 * i + 1] = -(i + 1);
  }
  ring.write(samples, frames, 0);
  return ring;
}

test("the path: a worklet only in a secure context that has one", () => {
  const cases: [boolean, boolean, string][] = [
    [false, false, "scriptProcessor"],
    [false, true, "scriptProcessor"], // a LAN address over plain HTTP
    [true, false, "scriptProcessor"],
    [true, true, "audioWorklet"],
  ];
  for (const [isSecureContext, hasAudioWorklet, path] of cases) {
    assert.equal(chooseOutputPath({ isSecureContext, hasAudioWorklet }), path, `${isSecureContext} ${hasAudioWorklet}`);
  }
  assert.deepEqual(outputLatencyOf({ baseLatency: 0.01, outputLatency: 0.03 }), { baseLatency: 0.01, outputLatency: 0.03, seconds: 0.04 });
  assert.deepEqual(outputLatencyOf({ baseLatency: 0.01 }), { baseLatency: 0.01, outputLatency: 0, seconds: 0.01 }); // a browser without the figure
});

test("over plain HTTP: a script processor at the stream's rate plays the ring and records it", async () => {
  await withFakeWebAudio({ secure: false, worklet: "loads" }, async () => {
    const ring = ringWith(1500);
    let pumps = 0;
    const output = startAudioOutput({ sampleRate: 44100, ring, beforeRead: () => pumps++, recordSeconds: 1 });
    await output.ready;
    const context = FakeContext.made[0];
    assert.ok(context !== undefined);
    assert.equal(context.options.sampleRate, 44100);
    assert.equal(context.resumed, 1); // within the tap
    assert.equal(context.started.length, 1); // the silent unlocking buffer
    assert.equal(output.path(), "scriptProcessor");
    assert.equal(output.periodFrames(), 1024);
    const node = context.processors[0];
    assert.ok(node !== undefined);
    assert.deepEqual([node.bufferSize, node.inputs, node.outputs, node.connectedTo], [1024, 1, 2, [context.destination]]);

    const buffer = new FakeBuffer(2, 1024);
    node.onaudioprocess?.({ outputBuffer: buffer });
    node.onaudioprocess?.({ outputBuffer: buffer });
    assert.equal(pumps, 2);
    assert.equal(buffer.channels[0]?.[475], 1500); // the ring's last frame…
    assert.equal(buffer.channels[1]?.[476], 0); // …then silence
    const recording = output.recording();
    assert.deepEqual([recording.startPosition, recording.frames, recording.runs], [0, 2048, [{ count: 1500, stream: 0 }, { count: 548, stream: null }]]);
    assert.deepEqual(output.latency(), { baseLatency: 0.005, outputLatency: 0.02, seconds: 0.025 });

    const page: Record<string, unknown> = {};
    const probe = publishOutputProbe(output, "kaldroOutput", page);
    assert.equal(page.kaldroOutput, probe);
    assert.equal(probe.recording().frames, 2048);

    await output.close();
    assert.equal(node.disconnected, true);
    assert.equal(context.closed, true);
  });
});

test("in a secure context: an audio worklet fed by posted blocks", async () => {
  await withFakeWebAudio({ secure: true, worklet: "loads" }, async () => {
    const output = startAudioOutput({ sampleRate: 48000, ring: ringWith(100) });
    assert.equal(output.path(), "audioWorklet");
    await output.ready;
    const context = FakeContext.made[0];
    const node = FakeWorkletNode.made[0];
    assert.ok(context !== undefined && node !== undefined);
    assert.match(context.modules[0] ?? "", /^blob:/);
    assert.equal(node.name, "kaldro-playback");
    assert.deepEqual(node.options.processorOptions, { ackFrames: 256, echo: true });
    assert.deepEqual(node.options.outputChannelCount, [2]);
    assert.deepEqual(node.connectedTo, [context.destination]);
    // The cushion went out at once: 40 ms, the ring's frames first.
    const first = node.posted[0] as { type: string; left: Float32Array };
    assert.equal(first.type, "audio");
    assert.equal(first.left.length, 1920);
    assert.deepEqual([first.left[99], first.left[100]], [100, 0]);
    assert.equal(output.periodFrames(), 256);
  });
});

test("a worklet that cannot load falls back to the script processor", async () => {
  await withFakeWebAudio({ secure: true, worklet: "fails" }, async () => {
    const output = startAudioOutput({ sampleRate: 48000, ring: ringWith(0) });
    await output.ready;
    assert.equal(output.path(), "scriptProcessor");
    assert.equal(FakeContext.made[0]?.processors.length, 1);
  });
});

test("a browser that cannot play at the stream's rate, or has no Web Audio, says so", async () => {
  await withFakeWebAudio({ actualRate: 44100 }, () => {
    assert.throws(() => startAudioOutput({ sampleRate: 96000, ring: ringWith(0) }), AudioOutputError);
    assert.equal(FakeContext.made[0]?.closed, true);
  });
  await withFakeWebAudio({}, () => {
    (globalThis as Record<string, unknown>).AudioContext = undefined;
    assert.throws(() => startAudioOutput({ sampleRate: 48000, ring: ringWith(0) }), AudioOutputError);
  });
});
