import assert from "node:assert/strict";
import { test } from "node:test";
import { barsBeatsAt, formatBarsBeats } from "../../src/ui/format";
import { pairingScene, playingSnapshot, sceneFromQuery, sceneWaveform } from "../../src/ui/scenes";

test("scenes are picked by the address and nothing else", () => {
  assert.equal(sceneFromQuery("?scene=pairing"), "pairing");
  assert.equal(sceneFromQuery("?x=1&scene=playing"), "playing");
  assert.equal(sceneFromQuery("?scene=other"), undefined);
  assert.equal(sceneFromQuery(""), undefined);
});

test("the fixed data is what the pictures promise", () => {
  assert.ok(pairingScene.kind === "pairing" && /^\d{6}$/.test(pairingScene.code));
  const s = playingSnapshot;
  const position = barsBeatsAt(s.positionSeconds ?? 0, s.tempo, s.numerator, s.denominator);
  assert.equal(position && formatBarsBeats(position), "42.3");
  assert.deepEqual(sceneWaveform(64, s.lengthSeconds), sceneWaveform(64, s.lengthSeconds), "the same every time");
  const { heard, overview } = sceneWaveform(100, 200, 50);
  assert.equal(heard.filter((c) => c !== null).length, 25, "heard up to the play position");
  assert.equal(overview.filter((c) => c !== null).length, 100);
});
