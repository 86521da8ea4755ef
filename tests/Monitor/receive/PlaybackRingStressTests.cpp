/*
 * Runs a PlaybackRing between two threads and checks the order and content of the frames. Both
 * sides count frames from 0, so the reader can work out each expected value without sharing the
 * pattern.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Monitor/receive/PlaybackRing.h"

// A real writer and a real-time reader with a checkable pattern: every frame read is the next
// one written, in order, whatever the sizes and timing.
TEST(PlaybackRingStress, ReaderSeesTheWrittenStreamInOrder) {
    Monitor::PlaybackRing ring(512);
    constexpr std::int64_t total = 400000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(2 * 333);
        std::int64_t next = 0;
        while (next < total) {
            const auto frames = std::min<std::int64_t>(1 + next % 333, total - next);
            for (std::int64_t i = 0; i < frames; ++i) {
                // A float holds whole numbers exactly up to 16777216, so the comparison can be
                // exact. The right channel is negated to expose swapped or shifted samples.
                block[static_cast<std::size_t>(2 * i)] = static_cast<float>((next + i) % 16777216);
                block[static_cast<std::size_t>(2 * i + 1)] =
                    -static_cast<float>((next + i) % 16777216);
            }
            // Advances by what the ring accepted, so frames refused by a full ring are offered
            // again.
            next += ring.write(block.data(), frames);
        }
        done.store(true);
    });
    auto reader = ring.reader();
    std::vector<float> left(256), right(256);
    std::int64_t expected = 0, errors = 0;
    while (expected < total) {
        const auto got = reader.readPlanar(left.data(), right.data(), 1 + expected % 256);
        for (std::int64_t i = 0; i < got; ++i) {
            const auto value = static_cast<float>((expected + i) % 16777216);
            if (left[static_cast<std::size_t>(i)] != value ||
                right[static_cast<std::size_t>(i)] != -value)
                ++errors;
        }
        expected += got;
        // done is set after the last write, so an empty ring seen after it stays empty. Without
        // this exit, lost frames would keep the loop running forever.
        if (got == 0 && done.load() && ring.queuedFrames() == 0) break;
    }
    writer.join();
    EXPECT_EQ(expected, total);
    EXPECT_EQ(errors, 0);
}
