import assert from "node:assert/strict";
import { test } from "node:test";
import { decibels, litSegments, MeterBallistics, meterSegments, segmentColour } from "../../src/ui/meterScale";

test("levels light segments as the panel's meter does", () => {
  const cases: [number, number][] = [
    [-Infinity, 0],
    [-60, 0], // top(0) − 1.5 = −60 is not exceeded
    [-59.9, 1],
    [-6, 36],
    [-1.5, 39], // top(39) − 1.5 = −1.5 is not exceeded
    [0, 40],
    [3, 40],
  ];
  for (const [level, lit] of cases) assert.equal(litSegments(level), lit, `${level} dB`);
});

test("32 green, 6 yellow and 2 red segments", () => {
  const counts = { green: 0, yellow: 0, red: 0 };
  for (let i = 0; i < meterSegments; i++) counts[segmentColour(i)] += 1;
  assert.deepEqual(counts, { green: 32, yellow: 6, red: 2 });
});

test("peaks convert to dB; silence and nonsense are −∞", () => {
  assert.equal(decibels(1), 0);
  assert.ok(Math.abs(decibels(0.5) + 6.0206) < 1e-3);
  for (const peak of [0, -1, Number.NaN]) assert.equal(decibels(peak), -Infinity);
});

test("the needle jumps up, falls at its rate, and the hold mark waits before it drops", () => {
  const meter = new MeterBallistics();
  meter.update(-6, 0);
  assert.equal(meter.levelDb, -6);
  meter.update(-40, 500); // half a second: 12 dB down
  assert.equal(meter.levelDb, -18);
  assert.equal(meter.holdDb, -6);
  meter.update(-3, 600);
  assert.equal(meter.levelDb, -3, "a new peak shows at once");
  meter.update(-50, 2000);
  assert.equal(meter.holdDb, -3, "held for 1.5 s");
  meter.update(-50, 2200);
  assert.equal(meter.holdDb, -50, "then it follows");
  meter.update(-Infinity, 10_000);
  assert.equal(meter.levelDb, -Infinity, "below the floor it is off");
});
