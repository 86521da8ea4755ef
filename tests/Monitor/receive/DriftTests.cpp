#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ReceiverWorld.h"

namespace ReceiverTesting {
namespace {

// Against a sender whose clock runs 300 parts per million fast or slow, for an hour: the
// receiver follows it by resampling, with no skip, no trim, no return to buffering, and the
// audio waiting in it within 2 ms of where it settled. With clocks that agree, it never
// resamples: every frame played is the one sent.
TEST(AudioReceiver, FollowsADriftingSenderWithoutSkipsAndStaysBitForBitWhenClocksAgree) {
    struct Case {
        double ppm;
        bool resamples;
    } cases[] = {{300, true}, {-300, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm);
        AudioReceiver::Config config;
        config.driftControl = true;
        ReceiverWorld world(48000, 2, 60, true, config);
        world.sender.clockRatio = 1 + c.ppm / 1e6;
        world.receiver->start();
        world.listen();
        world.advance(0.01);
        world.sender.play();
        world.advance(1);
        const auto waitingAtStart = world.lastStats().waitingFrames;
        bool everResampled = false;
        std::int64_t worst = 0;
        for (int minute = 0; minute < 60; ++minute) {
            for (int second = 0; second < 60; ++second) {
                world.advance(1);
                const auto& drift = world.receiver->drift();
                ASSERT_TRUE(drift.has_value());
                everResampled = everResampled || drift->resampling();
                // Settled after five minutes: from then on, how far the fill strays.
                if (minute >= 5 && drift->setpoint()) {
                    const auto fill =
                        world.receiver->jitter().bufferedFrames() + world.ring->queuedFrames();
                    worst = std::max<std::int64_t>(
                        worst, std::llabs(fill - static_cast<std::int64_t>(*drift->setpoint())));
                }
            }
            // What the output heard so far is not needed for the rest.
            if (c.ppm != 0) {
                world.left.clear();
                world.right.clear();
            }
        }
        const auto stats = world.lastStats();
        EXPECT_EQ(stats.skippedFrames, 0u);
        EXPECT_EQ(stats.trimmedFrames, 0u);
        EXPECT_EQ(stats.gapFrames, 0u);
        EXPECT_EQ(stats.waitingFrames, waitingAtStart) << "it went back to buffering";
        EXPECT_LE(worst, 96 + 128) << "2 ms, and a packet's step in what is buffered";
        EXPECT_EQ(everResampled, c.resamples);
        if (!c.resamples) {
            EXPECT_NEAR(world.receiver->drift()->estimatePpm(), 0, 15);
            // Every frame heard is the next one sent: the signal's values step by 2 modulo
            // 4000037 (past the first 40 s they wrap).
            constexpr float modulus = 4000037;
            const auto next = [&](float v) { return v + 2 > modulus ? v + 2 - modulus : v + 2; };
            std::size_t start = 0;
            while (start < world.left.size() && world.left[start] == 0) ++start;
            std::size_t heard = 0;
            for (std::size_t i = start; i + 1 < world.left.size(); ++i, ++heard) {
                ASSERT_EQ(world.left[i + 1], next(world.left[i])) << "at " << i;
                ASSERT_EQ(world.right[i + 1], next(world.right[i])) << "at " << i;
            }
            EXPECT_GT(heard, 48000u * 3500);
        } else {
            EXPECT_NEAR(world.receiver->drift()->estimatePpm(), c.ppm, 10);
        }
    }
}

}  // namespace
}  // namespace ReceiverTesting
