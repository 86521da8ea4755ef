#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "Monitor/receive/JitterBuffer.h"

using Monitor::AudioPacket;
using Monitor::JitterBuffer;

namespace {

float sampleAt(std::uint64_t frame, std::uint64_t channel) {
    return static_cast<float>(((frame * 2 + channel) % 1000003) + 1);  // never 0
}

// Packet `index` of the stream: sequence numbers start at `first` and wrap at 2^32, positions
// go on counting.
AudioPacket packetAt(std::uint32_t first, std::uint64_t index) {
    AudioPacket p;
    p.channels = 2;
    p.sampleRate = 48000;
    p.streamID = 9;
    p.sequence = static_cast<std::uint32_t>(first + index);
    p.samplePosition = index * 128;
    for (std::uint64_t f = 0; f < 128; ++f) {
        p.samples.push_back(sampleAt(p.samplePosition + f, 0));
        p.samples.push_back(sampleAt(p.samplePosition + f, 1));
    }
    return p;
}

}  // namespace

// A seeded stream with loss, reordering, duplication and bursts, fed in arrival order and
// pulled in 5 ms blocks. Outside the crossfade after a skip or trim, every frame is the
// sample sent for its position or silence counted as gap or waiting; the read position never
// goes backwards; the report adds up; no sequence is requested more than maxNackAttempts
// times, nor once it can no longer be played.
TEST(JitterBufferProperty, RandomNetworks) {
    constexpr int seeds = 2000;
    for (int seed = 0; seed < seeds; ++seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        const double loss = static_cast<double>(random() % 20) / 100.0;
        const int reorder = static_cast<int>(random() % 6);
        const bool trimming = random() % 2 == 0;
        JitterBuffer::Config config;
        config.targetLatencyFrames = 480;
        config.maxLatencyFrames = 1920;
        config.nack.maxAttempts = 3;
        if (trimming) config.trimSlackFrames = 240;
        config.trimWindowFrames = 2400;
        config.crossfadeFrames = static_cast<std::int64_t>(random() % 64);
        auto buffer = JitterBuffer(config);
        const std::uint32_t first =
            random() % 2 == 0 ? 0 : 4294967200u;  // sometimes across the wrap
        std::vector<std::uint64_t> arrivals;      // packet indexes
        for (std::uint64_t i = 0; i < 300; ++i) {
            if (std::uniform_real_distribution<>(0, 1)(random) < loss) continue;
            arrivals.push_back(i);
            if (random() % 25 == 0) arrivals.push_back(i);  // duplicate
        }
        // Reorder within a small distance.
        for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
            if (reorder > 0 && static_cast<int>(random() % 10) < reorder) {
                const auto j = std::min(arrivals.size() - 1, i + 1 + random() % 3);
                std::swap(arrivals[i], arrivals[j]);
            }
        }

        std::map<std::uint32_t, int> requested;
        std::optional<std::uint64_t> lastRead;
        std::size_t next = 0;
        int crossfadeLeft = 0;
        for (int tick = 0; tick < 400 && (next < arrivals.size() || buffer.bufferedFrames() > 0);
             ++tick) {
            // Bursts: sometimes nothing arrives for a while, then several at once.
            const int arriving = random() % 7 == 0 ? 0 : static_cast<int>(random() % 5);
            for (int a = 0; a < arriving && next < arrivals.size(); ++a)
                buffer.insert(packetAt(first, arrivals[next++]));

            for (const auto s : buffer.nackRequests(64)) {
                ASSERT_LE(++requested[s], 3) << "seed " << seed;
                // It could still be played: its block ends after the read position.
                const auto position = std::uint64_t{static_cast<std::uint32_t>(s - first)} * 128;
                if (buffer.readPosition()) {
                    ASSERT_GT(position + 128, *buffer.readPosition()) << "seed " << seed;
                }
            }

            const auto before = buffer.readPosition();
            const auto pulled = buffer.pull(240);
            const auto& r = pulled.report;
            ASSERT_GE(r.gapFrames, 0);
            ASSERT_GE(r.waitingFrames, 0);
            if (!before) {
                ASSERT_EQ(r.waitingFrames, 240) << "seed " << seed;
                continue;
            }
            const auto start =
                *before + static_cast<std::uint64_t>(r.skippedFrames + r.trimmedFrames);
            if (r.skippedFrames + r.trimmedFrames > 0)
                crossfadeLeft = static_cast<int>(buffer.crossfadeFrames());
            std::int64_t fromPackets = 0, silent = 0;
            for (std::uint64_t j = 0; j < 240; ++j) {
                const float left = pulled.samples[2 * j], right = pulled.samples[2 * j + 1];
                const bool inCrossfade = static_cast<int>(j) < crossfadeLeft;
                if (left == 0 && right == 0) {
                    ++silent;
                } else if (!inCrossfade) {
                    ASSERT_EQ(left, sampleAt(start + j, 0))
                        << "seed " << seed << " frame " << start + j;
                    ASSERT_EQ(right, sampleAt(start + j, 1)) << "seed " << seed;
                    ++fromPackets;
                } else {
                    ++fromPackets;
                }
            }
            crossfadeLeft = 0;
            ASSERT_EQ(silent, r.gapFrames + r.waitingFrames) << "seed " << seed;
            ASSERT_EQ(fromPackets + r.gapFrames + r.waitingFrames, 240) << "seed " << seed;
            if (buffer.readPosition()) {
                ASSERT_GE(*buffer.readPosition(), *before) << "seed " << seed;
                if (lastRead) {
                    ASSERT_GE(*buffer.readPosition(), *lastRead);
                }
                lastRead = buffer.readPosition();
            }
        }
    }
}
