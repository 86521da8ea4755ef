#include "E2EAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace KaldroE2E {
namespace {

// What a system would give back: the probe's signal delayed by `delay` frames (fractional for
// a resampling receiver), `frames` long.
struct Recording {
    std::vector<float> left, right;
};
Recording delayed(double delay, std::int64_t frames) {
    Recording r;
    for (std::int64_t n = 0; n < frames; ++n) {
        const auto back = static_cast<double>(n) - delay;
        const auto whole = static_cast<std::int64_t>(std::floor(back));
        r.left.push_back(back < 0 ? 0.0f : Signal::left(whole));
        r.right.push_back(back < 0 ? 0.0f : static_cast<float>(Signal::right(back)));
    }
    return r;
}

// A recording whose delay changes at frame `at`: `before` up to it, `after` from it on.
Recording spliced(Recording before, const Recording& after, std::int64_t at) {
    std::copy(after.left.begin() + at, after.left.end(), before.left.begin() + at);
    std::copy(after.right.begin() + at, after.right.end(), before.right.begin() + at);
    return before;
}

constexpr std::int64_t seconds10 = 480000;

TEST(E2EAnalysis, AnIntactPathHasItsLatencyAndNoBadFrame) {
    for (const double delay : {1234.0, 1234.5, 96.25}) {
        SCOPED_TRACE(delay);
        const auto r = delayed(delay, seconds10);
        const auto clicks = findClicks(r.left, 24000, seconds10 - 12000);
        const auto latency = latencyOf(clicks);
        EXPECT_EQ(latency.clicks, 37u);
        EXPECT_EQ(latency.heard, 37u);
        EXPECT_NEAR(latency.medianMs, delay / 48, 0.05);
        const auto continuity = continuityOf(r.right, clicks, 24000, seconds10 - 12000);
        EXPECT_EQ(continuity.badFrames, 0);
        EXPECT_GT(continuity.frames, 400000);
    }
}

TEST(E2EAnalysis, SilenceARepeatOrAShiftIsCountedWhereItIs) {
    struct Case {
        const char* name;
        void (*spoil)(Recording&);
        std::int64_t badAtLeast, badAtMost, silentAtLeast;
    };
    const Case cases[] = {
        {"128 frames of silence",
         [](Recording& r) { std::fill(r.right.begin() + 200000, r.right.begin() + 200128, 0.0f); },
         128, 256, 64},
        {"a packet played twice",
         [](Recording& r) {
             std::copy(r.right.begin() + 199872, r.right.begin() + 200000,
                       r.right.begin() + 200000);
         },
         64, 256, 0},
        {"a 10 ms hole",
         [](Recording& r) { std::fill(r.right.begin() + 300000, r.right.begin() + 300480, 0.0f); },
         480, 640, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = delayed(1000, seconds10);
        c.spoil(r);
        const auto clicks = findClicks(r.left, 24000, seconds10 - 12000);
        const auto continuity = continuityOf(r.right, clicks, 24000, seconds10 - 12000);
        EXPECT_GE(continuity.badFrames, c.badAtLeast);
        EXPECT_LE(continuity.badFrames, c.badAtMost);
        EXPECT_GE(continuity.silentFrames, c.silentAtLeast);
        EXPECT_EQ(continuity.gaps, 1);
    }
}

TEST(E2EAnalysis, WhereTheServersClockJumpedNothingIsJudged) {
    // The clock skipped 256 frames at 200 000: nothing recorded there, and 1000 frames later the
    // system's output goes on 256 frames further along.
    auto r = spliced(delayed(1000, seconds10), delayed(1000 - 256, seconds10), 201000);
    std::fill(r.right.begin() + 200000, r.right.begin() + 200256, 0.0f);
    const auto clicks = findClicks(r.left, 24000, seconds10 - 12000);
    EXPECT_GT(continuityOf(r.right, clicks, 24000, seconds10 - 12000).badFrames, 0);
    const auto judged =
        continuityOf(r.right, clicks, 24000, seconds10 - 12000, {Jump{200000, 256}});
    EXPECT_EQ(judged.badFrames, 0);
    EXPECT_GT(judged.excludedFrames, 0);
    EXPECT_LT(judged.excludedFrames, 4000);

    // The receiving side's clock skipped 256 frames at 200 000 (nothing recorded there) and the
    // receiver played on from where it was: 256 frames more latency from then on.
    auto receiving = spliced(delayed(1000, seconds10), delayed(1256, seconds10), 200256);
    std::fill(receiving.right.begin() + 200000, receiving.right.begin() + 200256, 0.0f);
    const auto heard = findClicks(receiving.left, 24000, seconds10 - 12000);
    EXPECT_GT(continuityOf(receiving.right, heard, 24000, seconds10 - 12000).badFrames, 0);
    const auto held =
        continuityOf(receiving.right, heard, 24000, seconds10 - 12000, {Jump{200000, 256, true}});
    EXPECT_EQ(held.badFrames, 0);
    EXPECT_GT(held.excludedFrames, 256);
    EXPECT_LT(held.excludedFrames, 12000 + 2048) << "judged again from the next click on";

    // A receiver that goes silent after the jump is judged again where the next click was due.
    std::fill(receiving.left.begin() + 200256, receiving.left.end(), 0.0f);
    std::fill(receiving.right.begin() + 200256, receiving.right.end(), 0.0f);
    const auto silent = continuityOf(receiving.right, findClicks(receiving.left, 24000, 280000),
                                     24000, 280000, {Jump{200000, 256, true}});
    EXPECT_GT(silent.badFrames, 280000 - 200256 - 12000 - 2048);
}

TEST(E2EAnalysis, AClickDueWhereTheReceivingSideRecordedNothingIsLeftOut) {
    auto r = delayed(1000, seconds10);
    // The click emitted at 192 006 comes out at 193 006, where nothing was recorded.
    std::fill(r.left.begin() + 192990, r.left.begin() + 193246, 0.0f);
    auto clicks = findClicks(r.left, 24000, seconds10 - 12000);
    const auto all = clicks.size();
    ASSERT_EQ(latencyOf(clicks).heard, all - 1);
    leaveOutReceivingGaps(clicks, {Jump{192990, 256, false}});
    EXPECT_EQ(clicks.size(), all) << "a jump of the sending side's clock leaves every click";
    leaveOutReceivingGaps(clicks, {Jump{192990, 256, true}});
    EXPECT_EQ(clicks.size(), all - 1);
    EXPECT_EQ(latencyOf(clicks).heard, all - 1);
}

TEST(E2EAnalysis, AClickNeverHeardIsCountedAndTheLatencyFollowsAJump) {
    auto r = delayed(1000, seconds10);
    std::fill(r.left.begin() + 60000, r.left.begin() + 61500, 0.0f);  // one click lost
    auto clicks = findClicks(r.left, 24000, seconds10 - 12000);
    EXPECT_EQ(latencyOf(clicks).heard, latencyOf(clicks).clicks - 1);

    // The path's latency grows by 480 frames halfway: one gap where it jumped, then it fits again.
    r = spliced(std::move(r), delayed(1480, seconds10), 240000);
    clicks = findClicks(r.left, 24000, seconds10 - 12000);
    const auto continuity = continuityOf(r.right, clicks, 24000, seconds10 - 12000);
    EXPECT_GT(continuity.badFrames, 0);
    EXPECT_LT(continuity.badFrames, 12000 + 128) << "bad only until the next click is heard";
}

}  // namespace
}  // namespace KaldroE2E
