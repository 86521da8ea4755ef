import { test } from "node:test";
import assert from "node:assert/strict";
import { LevelAccumulator } from "../../src/receive/levelAccumulator";
import type { LevelBin } from "../../src/common/levelBin";
import { LevelHistory } from "../../src/receive/levelHistory";
import { SongWaveform } from "../../src/receive/songWaveform";

const filled = (frames: number, value: number) => new Float32Array(frames * 2).fill(value);

test("level history keeps the newest bins, oldest first", () => {
  const history = new LevelHistory(3);
  const [a, b, c, d] = [0.1, 0.2, 0.3, 0.4].map((peak, i) => ({ peak, rms: 0, hadGap: i === 2 })) as [LevelBin, LevelBin, LevelBin, LevelBin];
  for (const bin of [a, b, c, d]) history.append(bin);
  assert.deepEqual(history.last(10), [b, c, d]);
  assert.deepEqual(history.last(2), [c, d]);
  assert.deepEqual(history.last(0), []);
  assert.deepEqual(history.last(-1), []);
  history.removeAll();
  assert.deepEqual(history.last(3), []);
  history.append(a);
  assert.deepEqual(history.last(3), [a]);
  assert.equal(new LevelHistory(0).capacity, 1);
});

test("level bins span blocks and carry the gap mark of the pull that touched them", () => {
  const accumulator = new LevelAccumulator(4);
  const bins: LevelBin[] = [];
  const keep = (bin: LevelBin) => bins.push(bin);
  const first = Float32Array.of(0.5, -0.5, 0.5, -0.5, 0.5, -0.5); // 3 stereo frames
  const second = Float32Array.of(-1, 0, 0, 0, 0, 0);
  accumulator.add(first, 3, 2, false, keep);
  assert.equal(bins.length, 0);
  accumulator.add(second, 3, 2, true, keep); // completes the bin, starts another
  assert.deepEqual(bins, [{ peak: 1, rms: Math.fround(Math.sqrt((6 * 0.25 + 1) / 8)), hadGap: true }]);
  accumulator.add(first, 2, 2, false, keep);
  assert.equal(bins[1]?.hadGap, true); // its first frames came from the pull with a gap
  accumulator.add(first, 3, 2, false, keep);
  accumulator.add(first, 1, 2, false, keep);
  assert.equal(bins.length, 3);
  assert.equal(bins[2]?.hadGap, false); // the mark went with the bin it belonged to
});

test("song waveform: bins, passes and what lies outside the song", () => {
  const waveform = new SongWaveform(48000, 10);
  assert.deepEqual([waveform.binFrames, waveform.maxBins, new SongWaveform(10, 1).binFrames], [2400, 200, 1]);

  waveform.add(0, filled(4800, 0.5), 2, 0, 4800, false);
  assert.equal(waveform.columns(2, { lengthSamples: 4800 })[0]?.peak, 0.5);
  assert.equal(waveform.heardEnd, 4800);

  waveform.add(0, filled(4800, 0.25), 2, 0, 4800, true); // heard again: a new pass replaces it
  assert.deepEqual(waveform.columns(2, { lengthSamples: 4800 })[0], { peak: 0.25, rms: 0.25, hadGap: true });

  waveform.add(4800, filled(4800, 0.5), 2, 0, 4800, false); // continuous: the same pass
  const columns = waveform.columns(4, { lengthSamples: 9600 });
  assert.equal(columns[0]?.peak, 0.25);
  assert.deepEqual(columns[3], { peak: 0.5, rms: 0.5, hadGap: false });

  const early = new SongWaveform(48000, 10);
  early.add(-1000, filled(3000, 1), 2, 0, 3000, false); // only the last 2000 frames
  assert.equal(early.heardEnd, 2000);
  early.add(10 * 48000 - 100, filled(3000, 1), 2, 0, 3000, false); // past the end
  assert.equal(early.heardEnd, 10 * 48000);

  const ignored = new SongWaveform(48000, 10);
  ignored.add(0, filled(3000, 1), 2, 0, 4000, false); // the buffer is too short
  ignored.add(0, filled(3000, 1), 2, -1, 10, false);
  assert.equal(ignored.heardEnd, 0);
  ignored.add(0, filled(3000, 1), 2, 1000, 2000, false);
  assert.equal(ignored.heardEnd, 2000);
  ignored.reset();
  assert.equal(ignored.heardEnd, 0);
  assert.deepEqual(ignored.columns(1, { lengthSamples: 2400 }), [null]);
});

test("continuous blocks accumulate within one bin; a jump back starts a new pass", () => {
  const waveform = new SongWaveform(48000, 10);
  waveform.add(0, filled(1200, 0.5), 2, 0, 1200, false);
  waveform.add(1200, filled(1200, 0.25), 2, 0, 1200, false); // same bin, continuous
  assert.deepEqual(waveform.columns(1, { lengthSamples: 2400 }), [{ peak: 0.5, rms: Math.fround(Math.sqrt((0.25 + 0.0625) / 2)), hadGap: false }]);
  waveform.add(1200, filled(1200, 0.25), 2, 0, 1200, false); // not continuous: a new pass
  assert.equal(waveform.columns(1, { lengthSamples: 2400 })[0]?.peak, 0.25);
});

test("song waveform columns over a length and over a range", () => {
  const waveform = new SongWaveform(48000, 10);
  waveform.add(0, filled(2400, 0.5), 2, 0, 2400, false); // bin 0 only
  const heard = { peak: 0.5, rms: 0.5, hadGap: false };
  // 2 bins over 4 columns: [0,1), [0,1), [1,2), [1,2); a column never heard is null.
  assert.deepEqual(waveform.columns(4, { lengthSamples: 4800 }), [heard, heard, null, null]);
  assert.deepEqual(waveform.columns(0, { lengthSamples: 4800 }), []);
  assert.deepEqual(waveform.columns(2, { lengthSamples: 0 }), []);

  assert.deepEqual(waveform.columns(2, { fromSample: -2400, toSample: 2400 }), [heard, heard]); // clamped to [0, 2400)
  assert.deepEqual(waveform.columns(2, { fromSample: 100, toSample: 100 }), []);
  assert.deepEqual(waveform.columns(2, { fromSample: -5000, toSample: -100 }), [null, null]); // both clamp to 0
  assert.deepEqual(waveform.columns(3, { fromSample: 1e9, toSample: 1e9 + 1 }), [null, null, null]);
  assert.deepEqual(waveform.columns(2, { fromSample: 1200, toSample: 7200 }), [heard, null]);
});
