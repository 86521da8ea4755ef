import assert from "node:assert/strict";
import { test } from "node:test";
import { CommandTracker } from "../../src/ui/commandTracker";

function tracker(): CommandTracker {
  let n = 0;
  return new CommandTracker(() => `ID-${++n}`);
}

test("a command shows as pending until its result names the outcome", () => {
  const t = tracker();
  const command = t.make("seek", { seconds: 12.5 });
  assert.deepEqual(command, { id: "ID-1", action: "seek", seconds: 12.5 });
  assert.equal(t.latest(1)[0]?.text, "移動: 送信中…");
  assert.equal(t.resolve({ id: "ID-1", outcome: "done" }), true);
  assert.deepEqual(t.latest(1)[0], { id: "ID-1", action: "seek", text: "移動: できました", done: true, failed: false });
  assert.equal(t.resolve({ id: "ID-1", outcome: "appNotResponding" }), false, "answered once");
});

test("results for unknown or forgotten commands are dropped", () => {
  const t = tracker();
  for (let i = 0; i < CommandTracker.kept + 1; i++) t.make("play");
  assert.equal(t.resolve({ id: "ID-1", outcome: "done" }), false, "the oldest was forgotten");
  assert.equal(t.resolve({ id: "ID-99", outcome: "done" }), false);
  assert.equal(t.resolve({ id: "ID-2", outcome: "cycleOn" }), true);
  assert.equal(t.latest(3).length, 3);
  assert.equal(t.latest(3)[0]?.id, "ID-17", "newest first");
});
