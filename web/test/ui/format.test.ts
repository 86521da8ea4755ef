import assert from "node:assert/strict";
import { test } from "node:test";
import { barsBeatsAt, formatBarsBeats, formatClock, formatMilliseconds, formatTempo, groupCode } from "../../src/ui/format";

test("song time reads as minutes, seconds and tenths, truncated", () => {
  const cases: [number, string][] = [
    [0, "0:00.0"],
    [83.4, "1:23.4"],
    [59.96, "0:59.9"], // never rounded up into the next second
    [3723.4, "1:02:03.4"],
    [-1.5, "-0:01.5"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
  ];
  for (const [seconds, text] of cases) assert.equal(formatClock(seconds), text, String(seconds));
});

test("bars and beats follow tempo and metre", () => {
  const cases: [number, number | undefined, number | undefined, number | undefined, string | undefined][] = [
    [0, 120, 4, 4, "1.1"],
    [0.5, 120, 4, 4, "1.2"], // exactly on a beat
    [83.4, 120, 4, 4, "42.3"],
    [1.5, 120, 6, 8, "2.1"], // six eighths at 240 per minute
    [-0.5, 120, 4, 4, "0.4"], // before the song's start
    [10, undefined, 4, 4, undefined],
    [10, 0, 4, 4, undefined],
    [10, 120, 0, 4, undefined],
  ];
  for (const [seconds, tempo, numerator, denominator, text] of cases) {
    const position = barsBeatsAt(seconds, tempo, numerator, denominator);
    assert.equal(position === undefined ? undefined : formatBarsBeats(position), text, `${seconds} s at ${tempo} in ${numerator}/${denominator}`);
  }
});

test("codes, milliseconds and tempo read as the panel writes them", () => {
  assert.equal(groupCode("482913"), "482 913");
  assert.equal(groupCode("4829"), "4829");
  assert.equal(formatMilliseconds(61.6), "62 ms");
  assert.equal(formatMilliseconds(undefined), "—");
  assert.equal(formatMilliseconds(null), "—");
  assert.equal(formatTempo(120, "BPM"), "120 BPM");
  assert.equal(formatTempo(97.25, "BPM"), "97.3 BPM");
  assert.equal(formatTempo(0, "BPM"), undefined);
});
