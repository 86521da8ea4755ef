import assert from "node:assert/strict";
import { test } from "node:test";
import { cycleSpan, positionX, secondsAtX, waveformBars, waveformLengthSeconds } from "../../src/ui/waveformGeometry";

test("bars are mirrored round the middle, one per heard column", () => {
  const bars = waveformBars([{ peak: 1, rms: 0.5, hadGap: false }, null, { peak: 0, rms: 0, hadGap: true }, undefined], 40, 100);
  assert.equal(bars.length, 2);
  assert.deepEqual(bars[0], { x: 0, width: 9, peakTop: 0, peakHeight: 100, rmsTop: 25, rmsHeight: 50, hadGap: false });
  // Silence still shows a pixel either side, so a heard quiet passage differs from unheard.
  assert.deepEqual(bars[1], { x: 20, width: 9, peakTop: 49, peakHeight: 2, rmsTop: 50, rmsHeight: 0, hadGap: true });
});

test("levels above full scale or not numbers stay inside the canvas", () => {
  const [bar] = waveformBars([{ peak: 4, rms: Number.NaN, hadGap: false }], 10, 100);
  assert.equal(bar?.peakTop, 0);
  assert.equal(bar?.peakHeight, 100);
  assert.equal(bar?.rmsHeight, 0);
  assert.deepEqual(waveformBars([], 10, 10), []);
});

test("positions and taps map between seconds and x, clamped", () => {
  const cases: [number, number][] = [
    [0, 0],
    [60, 150],
    [240, 600],
    [300, 600],
    [-5, 0],
  ];
  for (const [seconds, x] of cases) assert.equal(positionX(seconds, 240, 600), x, `${seconds} s`);
  assert.equal(secondsAtX(150, 600, 240), 60);
  assert.equal(secondsAtX(-10, 600, 240), 0);
  assert.equal(secondsAtX(700, 600, 240), 240);
  assert.equal(secondsAtX(100, 600, 0), 0);
  assert.equal(secondsAtX(1, 3, 1), 0.3, "tenths of a second");
});

test("the shown span is the longest known length with room after it, never below the minimum", () => {
  assert.equal(waveformLengthSeconds([undefined, 12]), 30);
  assert.equal(waveformLengthSeconds([200, undefined, 100, Number.NaN]), 204);
});

test("a cycle is shaded only when on and non-empty", () => {
  assert.deepEqual(cycleSpan({ isOn: true, startSeconds: 60, endSeconds: 120 }, 240, 600), { x: 150, width: 150 });
  assert.equal(cycleSpan({ isOn: false, startSeconds: 60, endSeconds: 120 }, 240, 600), undefined);
  assert.equal(cycleSpan({ isOn: true, startSeconds: 120, endSeconds: 120 }, 240, 600), undefined);
  assert.equal(cycleSpan({ isOn: true, startSeconds: 300, endSeconds: 400 }, 240, 600), undefined);
});
