// Seeded networks between the sender and the receiver: loss in bursts up to 20 %, duplicates,
// reordering and delay spikes, both ways. Whatever happens, the output hears every frame as it
// was sent or silence that the statistics account for, in order; and wherever NACKs can bring
// a packet back in time, nothing is lost.
#include <gtest/gtest.h>

#include <random>

#include "ReceiverWorld.h"

namespace ReceiverTesting {
namespace {

using Direction = Platform::SimulatedNetwork::UDPDirection;
using namespace std::chrono_literals;

TEST(AudioReceiverProperty, EveryFrameIsTheSentOneOrAccountedSilence) {
    int recoverable = 0;
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        std::mt19937_64 random(seed);
        const auto pick = [&](double low, double high) {
            return std::uniform_real_distribution<double>(low, high)(random);
        };
        // One network in three is mild enough for NACKs to mend everything.
        const bool mild = seed % 3 == 0;
        Platform::UDPImpairment down;
        down.loss = pick(0, mild ? 0.05 : 0.2);
        down.meanBurst = pick(1, mild ? 2 : 4);
        down.duplicate = pick(0, 0.05);
        down.reorder = pick(0, 0.1);
        down.delay = std::chrono::microseconds(static_cast<std::int64_t>(pick(200, 3000)));
        down.jitter =
            std::chrono::microseconds(static_cast<std::int64_t>(pick(0, mild ? 9000 : 15000)));
        // A stall now and then holds a datagram back by most of the 60 ms target, or beyond.
        down.spike = pick(0, mild ? 0.005 : 0.02);
        down.spikeDelay = std::chrono::milliseconds(static_cast<std::int64_t>(pick(20, 90)));
        down.seed = seed;
        Platform::UDPImpairment up = down;
        up.loss = pick(0, mild ? 0.05 : 0.1);
        up.seed = seed + 1000;

        ReceiverWorld world;
        world.network->setImpairment(Direction::toClient, down);
        world.network->setImpairment(Direction::toSocket, up);
        world.receiver->start();
        world.listen();
        world.advance(0.01);
        world.sender.play();
        world.advance(4);
        world.sender.pause();
        world.advance(0.5);  // the tail plays out, then the buffer waits
        const auto stats = world.lastStats();
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", loss " << down.loss << ", burst " << down.meanBurst);

        // No skip or trim happened on these networks: nothing was crossfaded.
        ASSERT_EQ(stats.skippedFrames + stats.trimmedFrames, 0u);
        std::optional<std::uint64_t> previous;
        std::uint64_t silent = 0, silentSincePrevious = 0;
        for (std::size_t i = 0; i < world.left.size(); ++i) {
            if (world.left[i] == 0 && world.right[i] == 0) {
                ++silent;
                ++silentSincePrevious;
                continue;
            }
            const auto frame = TestSupport::SimulatedSender::frameOf(world.left[i], world.right[i]);
            ASSERT_TRUE(frame) << "frame " << i << " is neither a sent sample nor silence";
            if (previous) {
                ASSERT_GT(*frame, *previous) << "frame " << i << " went back";
                // Audio is never spliced: frames left out were replaced by silence.
                if (*frame != *previous + 1) {
                    ASSERT_GT(silentSincePrevious, 0u) << "frame " << i << " follows a jump";
                }
            }
            previous = frame;
            silentSincePrevious = 0;
        }
        // The output heard at most what was pulled; what it heard silent was counted.
        EXPECT_LE(silent, stats.gapFrames + stats.waitingFrames);
        EXPECT_GT(stats.packetsReceived, 1400u);

        // A loss burst shorter than what two rounds of NACKs can cover within the 60 ms target
        // leaves nothing unheard.
        if (down.loss <= 0.05 && down.meanBurst <= 2 && up.loss <= 0.05 && down.jitter < 10ms) {
            ++recoverable;
            EXPECT_EQ(stats.gapFrames, 0u);
        }
    }
    EXPECT_GT(recoverable, 0) << "no seed made a network NACKs can fully mend";
}

}  // namespace
}  // namespace ReceiverTesting
