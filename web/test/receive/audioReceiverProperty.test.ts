import { test } from "node:test";
import assert from "node:assert/strict";
import { frameOf } from "./packets";
import { seeded } from "./random";
import { ReceiverWorld } from "./support/receiverWorld";

// Seeded networks between the sender and the receiver: loss in bursts up to 20 %, duplicates,
// reordering and delay spikes, both ways. Whatever happens, the output hears every frame as it
// was sent or silence that the statistics account for, in order; and where NACKs can bring a
// packet back in time, nothing is lost.
test("every frame is the sent one or accounted silence", () => {
  let recoverable = 0;
  for (let seed = 1; seed <= 12; seed++) {
    const random = seeded(seed);
    const mild = seed % 3 === 0; // one network in three is mild enough for NACKs to mend everything
    const down = {
      loss: random.between(0, mild ? 0.05 : 0.2),
      meanBurst: random.between(1, mild ? 2 : 4),
      duplicate: random.between(0, 0.05),
      delayMs: random.between(0.2, 3),
      jitterMs: random.between(0, mild ? 9 : 15),
      spike: random.between(0, mild ? 0.005 : 0.02),
      spikeMs: random.between(20, 90), // most of the 60 ms target, or beyond
      seed,
    };
    const up = { ...down, loss: random.between(0, mild ? 0.05 : 0.1), seed: seed + 1000 };
    const label = `seed ${seed}, loss ${down.loss.toFixed(3)}, burst ${down.meanBurst.toFixed(2)}`;

    const world = new ReceiverWorld();
    world.down.impair(down);
    world.up.impair(up);
    world.start();
    world.listen();
    world.advance(0.01);
    world.sender.play();
    world.advance(4);
    world.sender.pause();
    world.advance(0.5); // the tail plays out, then the buffer waits
    const stats = world.lastStats();
    assert.ok(stats !== undefined);

    // No skip or trim happened on these networks: nothing was crossfaded.
    assert.equal(stats.skippedFrames + stats.trimmedFrames, 0, label);
    let previous: number | null = null;
    let silent = 0;
    let silentSincePrevious = 0;
    for (let i = 0; i < world.left.length; i++) {
      const left = world.left[i] ?? NaN;
      const right = world.right[i] ?? NaN;
      if (left === 0 && right === 0) {
        silent++;
        silentSincePrevious++;
        continue;
      }
      const frame = frameOf(left, right);
      assert.notEqual(frame, null, `${label}: frame ${i} is neither a sent sample nor silence`);
      if (previous !== null && frame !== null) {
        assert.ok(frame > previous, `${label}: frame ${i} went back`);
        // Audio is never spliced: frames left out were replaced by silence.
        if (frame !== previous + 1) assert.ok(silentSincePrevious > 0, `${label}: frame ${i} follows a jump`);
      }
      previous = frame;
      silentSincePrevious = 0;
    }
    // The output heard at most what was pulled; what it heard silent was counted.
    assert.ok(silent <= stats.gapFrames + stats.waitingFrames, label);
    assert.ok(stats.packetsReceived > 1400, label);

    // A loss burst shorter than what two rounds of NACKs can cover within the 60 ms target
    // leaves nothing unheard.
    if (down.loss <= 0.05 && down.meanBurst <= 2 && up.loss <= 0.05 && down.jitterMs < 10) {
      recoverable++;
      assert.equal(stats.gapFrames, 0, label);
    }
  }
  assert.ok(recoverable > 0, "no seed made a network NACKs can fully mend");
});
