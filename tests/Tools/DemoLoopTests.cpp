// The demo's loop and the check that tells whether a listener heard it bit for bit.
#include <gtest/gtest.h>

#include <cmath>

#include "DemoLoop.h"

namespace KaldroDemo {
namespace {

TEST(DemoLoop, TwoBarsAt120BeatsPerMinuteThatLoopWithoutAClick) {
    const auto loop = demoLoop(48000);
    ASSERT_EQ(loop.frames(), 192000u);
    float peak = 0;
    for (const float s : loop.samples) {
        ASSERT_TRUE(std::isfinite(s));
        peak = std::max(peak, std::fabs(s));
    }
    EXPECT_GT(peak, 0.3f);
    EXPECT_LT(peak, 1.0f);
    // The end meets the start: no step larger than the music makes anyway.
    const std::size_t last = loop.frames() - 1;
    EXPECT_LT(std::fabs(loop.samples[2 * last] - loop.samples[0]), 0.05f);
    EXPECT_LT(std::fabs(loop.samples[2 * last + 1] - loop.samples[1]), 0.05f);
    EXPECT_EQ(demoLoop(48000).samples, loop.samples) << "made the same way every time";
}

TEST(DemoLoop, AListenerHearsItBitForBitOrTheCheckSaysWhereNot) {
    const auto loop = demoLoop(48000);
    const auto heard = [&](std::size_t silence, std::size_t from, std::size_t frames) {
        Stereo s;
        s.samples.assign(2 * silence, 0.0f);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t at = (from + i) % loop.frames();
            s.samples.push_back(loop.samples[2 * at]);
            s.samples.push_back(loop.samples[2 * at + 1]);
        }
        s.samples.insert(s.samples.end(), 2 * 300, 0.0f);  // after it stopped
        return s;
    };
    // From the middle of the loop, round its end, with silence before and after.
    const auto whole = compareWithLoop(loop, heard(4800, 100000, 300000));
    EXPECT_TRUE(whole.bitExact());
    EXPECT_EQ(whole.offset, 100000u);
    EXPECT_EQ(whole.compared, 300000u);

    auto changed = heard(10, 5000, 48000);
    changed.samples[2 * 20000 + 1] += 1e-7f;
    const auto one = compareWithLoop(loop, changed);
    EXPECT_FALSE(one.bitExact());
    EXPECT_EQ(one.differing, 1u);

    auto gap = heard(10, 5000, 48000);
    std::fill(gap.samples.begin() + 2 * 30000, gap.samples.begin() + 2 * 30128, 0.0f);
    EXPECT_EQ(compareWithLoop(loop, gap).differing, 128u);
    EXPECT_EQ(compareWithLoop(loop, gap).dropouts, 0u);

    // The listener's playback ran dry for 512 frames and went on where it was: nothing lost.
    auto dry = heard(10, 5000, 48000);
    dry.samples.insert(dry.samples.begin() + 2 * 30000, 2 * 512, 0.0f);
    const auto dried = compareWithLoop(loop, dry);
    EXPECT_TRUE(dried.bitExact());
    EXPECT_EQ(dried.dropouts, 512u);
    EXPECT_EQ(dried.compared, 48000u);

    // After a dropout, a changed sample still counts.
    dry.samples[2 * 40000] += 1e-7f;
    EXPECT_EQ(compareWithLoop(loop, dry).differing, 1u);

    // JACK skipped one 256-frame cycle of the plug-in: the loop goes on further ahead.
    auto skipped = heard(10, 5000, 48000);
    skipped.samples.erase(skipped.samples.begin() + 2 * 30000, skipped.samples.begin() + 2 * 30256);
    const auto jumped = compareWithLoop(loop, skipped);
    EXPECT_TRUE(jumped.bitExact());
    EXPECT_EQ(jumped.jumps, 1u);
    EXPECT_EQ(jumped.jumped, 256u);

    // Heard twice is not the loop going on.
    auto repeated = heard(10, 5000, 48000);
    repeated.samples.insert(repeated.samples.begin() + 2 * 30000,
                            repeated.samples.begin() + 2 * 29872,
                            repeated.samples.begin() + 2 * 30000);
    EXPECT_FALSE(compareWithLoop(loop, repeated).bitExact());

    Stereo other;
    other.samples.assign(2 * 1000, 0.25f);
    EXPECT_FALSE(compareWithLoop(loop, other).offset);
    EXPECT_FALSE(compareWithLoop(loop, Stereo{}).bitExact()) << "nothing heard is no match";
}

}  // namespace
}  // namespace KaldroDemo
