#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "Monitor/audio/AudioRing.h"

using Monitor::AudioRing;

namespace {

// Exact in a float up to 2^24: every frame and channel of a run gets its own value.
float pattern(std::uint64_t frame, std::int64_t channel) {
    return static_cast<float>(((frame * 2) + static_cast<std::uint64_t>(channel)) & 0xFFFFFF);
}

}  // namespace

// One render thread writes a pattern derived from each frame's absolute position while two
// readers take random blocks, live ones and old ones at the edge of the readable window. A
// read that returns true must hold exactly the pattern.
TEST(AudioRingStress, EveryAcceptedReadHoldsThePattern) {
    AudioRing ring(2, 8192);  // small ring: the writer laps readers often
    constexpr int cycles = 20000;
    std::atomic<bool> done{false};

    std::thread writerThread([&] {
        auto writer = ring.writer();
        std::mt19937 random(1);
        std::vector<float> left(4096), right(4096);
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const auto frames = static_cast<std::int64_t>(1 + random() % 4096);
            const auto start = writer.begin();
            for (std::int64_t i = 0; i < frames; ++i) {
                left[static_cast<std::size_t>(i)] =
                    pattern(start + static_cast<std::uint64_t>(i), 0);
                right[static_cast<std::size_t>(i)] =
                    pattern(start + static_cast<std::uint64_t>(i), 1);
            }
            if (cycle % 2 == 0) {
                writer.copyStereo(left.data(), right.data(), 1, frames, start);
            } else {
                writer.copy(0, left.data(), 1, frames, start);
                writer.copy(1, right.data(), 1, frames, start);
            }
            writer.publish(start + static_cast<std::uint64_t>(frames));
        }
        done.store(true, std::memory_order_release);
    });

    auto reader = [&](unsigned seed, std::int64_t& accepted, std::int64_t& corrupt) {
        std::mt19937 random(seed);
        std::vector<float> block(2 * 1024);
        // At least 1000 reads each, even if the writer finished before this reader started.
        for (int reads = 0; reads < 1000 || !done.load(std::memory_order_acquire); ++reads) {
            const auto written = ring.writtenFrames();
            const auto frames = static_cast<std::int64_t>(1 + random() % 1024);
            const auto window = static_cast<std::uint64_t>(ring.readableWindow());
            std::uint64_t from;
            switch (random() % 3) {
                case 0:  // live: the newest frames
                    from = written > static_cast<std::uint64_t>(frames)
                               ? written - static_cast<std::uint64_t>(frames)
                               : 0;
                    break;
                case 1:  // at the edge of the window, where the writer overwrites
                    from = written > window ? written - window + random() % 64 : 0;
                    break;
                default:  // anywhere in the window
                    from = written > window ? written - window + random() % window : 0;
            }
            const auto outChannels = static_cast<std::int64_t>(1 + random() % 2);
            if (!ring.read(from, frames, outChannels, block.data())) continue;
            ++accepted;
            for (std::int64_t i = 0; i < frames; ++i) {
                for (std::int64_t c = 0; c < outChannels; ++c) {
                    if (block[static_cast<std::size_t>(i * outChannels + c)] !=
                        pattern(from + static_cast<std::uint64_t>(i), c)) {
                        ++corrupt;
                    }
                }
            }
        }
    };
    std::int64_t accepted[2] = {0, 0}, corrupt[2] = {0, 0};
    std::thread first(reader, 11u, std::ref(accepted[0]), std::ref(corrupt[0]));
    std::thread second(reader, 12u, std::ref(accepted[1]), std::ref(corrupt[1]));
    writerThread.join();
    first.join();
    second.join();

    EXPECT_EQ(corrupt[0] + corrupt[1], 0);
    EXPECT_GT(accepted[0] + accepted[1], 0);
}
