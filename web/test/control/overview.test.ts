import assert from "node:assert/strict";
import { test } from "node:test";
import { isValidOverview, overviewColumns, overviewEndSeconds, type Overview } from "../../src/control/overview";

function overview(changes: Partial<Overview> = {}, bins = 4): Overview {
  return { startSeconds: 0, binSeconds: 0.5, peaks: new Uint8Array(bins), rms: new Uint8Array(bins), ...changes };
}

test("validity", () => {
  const rows: [string, Overview, boolean][] = [
    ["plain", overview(), true],
    ["15000 bins", overview({}, 15000), true],
    ["15001 bins", overview({}, 15001), false],
    ["empty", overview({}, 0), false],
    ["binSeconds 0.001 (strict)", overview({ binSeconds: 0.001 }), false],
    ["binSeconds 0.0011", overview({ binSeconds: 0.0011 }), true],
    ["startSeconds -0", overview({ startSeconds: -0 }), true],
    ["startSeconds -0.001", overview({ startSeconds: -0.001 }), false],
    ["rms shorter", overview({ rms: new Uint8Array(3) }), false],
    ["track 0", overview({ track: 0n }), false],
    ["track 10000", overview({ track: 10000n }), false],
    ["track 9999", overview({ track: 9999n }), true],
    ["512-character name", overview({ trackName: "あ".repeat(512) }), true],
    ["513-character name", overview({ projectName: "a".repeat(513) }), false],
    ["infinite stamp", overview({ sourceStamp: Infinity }), false],
  ];
  for (const [name, o, valid] of rows) assert.equal(isValidOverview(o), valid, name);
  assert.equal(overviewEndSeconds(overview({ startSeconds: 10, binSeconds: 0.5 })), 12);
});

test("columns", () => {
  const o = overview({ peaks: new Uint8Array([255, 0, 0, 255]), rms: new Uint8Array([255, 0, 0, 255]) });
  assert.deepEqual(
    overviewColumns(o, 4, 0, 2).map((c) => c?.peak),
    [1, 0, 0, 1],
  );
  // Two bins per column: the larger peak, the RMS of both.
  assert.deepEqual(overviewColumns(o, 2, 0, 2), [
    { peak: 1, rms: Math.fround(Math.sqrt(0.5)), hadGap: false },
    { peak: 1, rms: Math.fround(Math.sqrt(0.5)), hadGap: false },
  ]);
  assert.deepEqual(overviewColumns(o, 3, -10, -5), [undefined, undefined, undefined]);
  assert.deepEqual(overviewColumns(o, 3, 2, 5), [undefined, undefined, undefined]);
  assert.deepEqual(overviewColumns(o, 3, 2, 2), []);
  assert.deepEqual(overviewColumns(overview({}, 0), 3, 0, 1), []);
  // Columns narrower than a bin repeat the bin they fall in.
  assert.deepEqual(overviewColumns(o, 8, 0, 2).map((c) => c?.peak), [1, 1, 0, 0, 0, 0, 1, 1]);
});
