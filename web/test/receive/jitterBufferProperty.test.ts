import { test } from "node:test";
import assert from "node:assert/strict";
import { JitterBuffer } from "../../src/receive/jitterBuffer";
import { packet, sampleAt } from "./packets";
import { seeded } from "./random";

// Seeded streams with loss, reordering, duplication and bursts, fed in arrival order and pulled
// in 5 ms blocks. Outside the crossfade after a skip or trim, every frame is the sample sent for
// its position or silence counted as gap or waiting; the read position never goes backwards;
// the report adds up; no sequence is requested more than maxNackAttempts times, nor once it can
// no longer be played.
test("random networks", () => {
  for (let seed = 1; seed <= 200; seed++) {
    const random = seeded(seed);
    const loss = random.below(20) / 100;
    const reorder = random.below(6);
    const trimming = random.below(2) === 0;
    const b = new JitterBuffer({
      targetLatencyFrames: 480,
      maxLatencyFrames: 1920,
      maxNackAttempts: 3,
      trimSlackFrames: trimming ? 240 : null,
      trimWindowFrames: 2400,
      crossfadeFrames: random.below(64),
    });
    const first = random.below(2) === 0 ? 0 : 4294967200; // sometimes across the wrap
    const arrivals: number[] = []; // packet indexes
    for (let i = 0; i < 300; i++) {
      if (random.next() < loss) continue;
      arrivals.push(i);
      if (random.below(25) === 0) arrivals.push(i); // duplicate
    }
    for (let i = 0; i + 1 < arrivals.length; i++) {
      if (reorder > 0 && random.below(10) < reorder) {
        const j = Math.min(arrivals.length - 1, i + 1 + random.below(3));
        [arrivals[i], arrivals[j]] = [arrivals[j] ?? 0, arrivals[i] ?? 0];
      }
    }
    const at = (index: number) => packet((first + index) >>> 0, { position: index * 128, stream: 9 });

    const requested = new Map<number, number>();
    let lastRead: number | null = null;
    let next = 0;
    for (let tick = 0; tick < 400 && (next < arrivals.length || b.bufferedFrames > 0); tick++) {
      // Bursts: sometimes nothing arrives for a while, then several at once.
      const arriving = random.below(7) === 0 ? 0 : random.below(5);
      for (let a = 0; a < arriving && next < arrivals.length; a++) b.insert(at(arrivals[next++] ?? 0));

      for (const s of b.nackRequests(64)) {
        const count = (requested.get(s) ?? 0) + 1;
        requested.set(s, count);
        assert.ok(count <= 3, `seed ${seed}: ${s} requested ${count} times`);
        const position = ((s - first) >>> 0) * 128;
        if (b.readPosition !== null) assert.ok(position + 128 > b.readPosition, `seed ${seed}: ${s} can no longer play`);
      }

      const before = b.readPosition;
      const { samples, report } = b.pull(240);
      if (before === null) {
        assert.equal(report.waitingFrames, 240, `seed ${seed}`);
        continue;
      }
      const start = before + report.skippedFrames + report.trimmedFrames;
      const crossfaded = report.skippedFrames + report.trimmedFrames > 0 ? b.crossfadeFrames : 0;
      let fromPackets = 0;
      let silent = 0;
      for (let j = 0; j < 240; j++) {
        const left = samples[2 * j] ?? NaN;
        const right = samples[2 * j + 1] ?? NaN;
        if (left === 0 && right === 0) silent++;
        else {
          fromPackets++;
          if (j >= crossfaded) {
            assert.equal(left, sampleAt(start + j, 0), `seed ${seed}, frame ${start + j}`);
            assert.equal(right, sampleAt(start + j, 1), `seed ${seed}, frame ${start + j}`);
          }
        }
      }
      assert.equal(silent, report.gapFrames + report.waitingFrames, `seed ${seed}`);
      assert.equal(fromPackets + report.gapFrames + report.waitingFrames, 240, `seed ${seed}`);
      if (b.readPosition !== null) {
        assert.ok(b.readPosition >= before, `seed ${seed}`);
        if (lastRead !== null) assert.ok(b.readPosition >= lastRead, `seed ${seed}`);
        lastRead = b.readPosition;
      }
    }
  }
});
