/*
 * Checks PlaybackRing on a single thread, writing interleaved stereo and reading it back as
 * separate channels, and then the monitor modes applied to interleaved samples. The ring tests use
 * a counting pattern, so a value tells which frame it came from. Underrun counts add up over the
 * life of a ring, so the expected totals depend on the reads before them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AllocationGuard.h"
#include "Monitor/receive/PlaybackRing.h"

using Monitor::MonitorMode;
using Monitor::PlaybackRing;

namespace {
// Frame i holds base + i on the left and its negative on the right; with base 1, frame 99 is 100
// and -100.
std::vector<float> stereo(std::int64_t frames, float base) {
    std::vector<float> samples;
    for (std::int64_t i = 0; i < frames; ++i) {
        samples.push_back(base + static_cast<float>(i));
        samples.push_back(-(base + static_cast<float>(i)));
    }
    return samples;
}
}  // namespace

TEST(PlaybackRing, CapacityAndWriting) {
    // In these cases the request is raised to a power of two, and to 256 at least: 300 becomes
    // 512.
    const std::pair<std::int64_t, std::int64_t> capacities[] = {
        {0, 256}, {256, 256}, {300, 512}, {4096, 4096}};
    for (const auto& [requested, capacity] : capacities)
        EXPECT_EQ(PlaybackRing(requested).capacityFrames(), capacity);
    PlaybackRing ring(256);
    EXPECT_EQ(ring.freeFrames(), 256);
    const auto samples = stereo(300, 1);
    // A write takes what fits and returns that count. A full ring takes nothing, and queued frames
    // are not overwritten.
    EXPECT_EQ(ring.write(samples.data(), 300), 256);
    EXPECT_EQ(ring.queuedFrames(), 256);
    EXPECT_EQ(ring.write(samples.data(), 1), 0);
}

TEST(PlaybackRing, ReadingZeroFillsAndCountsUnderruns) {
    PlaybackRing ring(256);
    auto reader = ring.reader();
    // Filled with 9 so that the zeros found later must have been written by the read.
    std::vector<float> left(128, 9), right(128, 9);
    EXPECT_EQ(reader.readPlanar(left.data(), right.data(), 128), 0);
    EXPECT_EQ(left, std::vector<float>(128, 0));
    EXPECT_EQ(right, std::vector<float>(128, 0));
    EXPECT_EQ(ring.underrunFrames(), 128u);

    const auto samples = stereo(100, 1);
    ring.write(samples.data(), 100);
    std::fill(left.begin(), left.end(), 9.0f);
    std::fill(right.begin(), right.end(), 9.0f);
    EXPECT_EQ(reader.readPlanar(left.data(), right.data(), 128), 100);
    EXPECT_EQ(left[99], 100.0f);
    EXPECT_EQ(right[99], -100.0f);
    EXPECT_EQ(left[100], 0.0f);
    EXPECT_EQ(right[127], 0.0f);
    // The second read lacked 28 of its 128 frames, and 128 + 28 = 156. A frame counts once, not
    // once for each channel.
    EXPECT_EQ(ring.underrunFrames(), 156u);

    ring.write(samples.data(), 10);
    std::fill(left.begin(), left.end(), 9.0f);
    std::fill(right.begin(), right.end(), 7.0f);
    EXPECT_EQ(reader.readPlanar(left.data(), nullptr, 16), 10);  // no right destination
    EXPECT_EQ(left[0], 1.0f);
    EXPECT_EQ(left[10], 0.0f);
    EXPECT_EQ(left[15], 0.0f);
    EXPECT_EQ(right[0], 7.0f);
    // This read lacked 6 of 16 frames, which brings 156 to 162.
    EXPECT_EQ(ring.underrunFrames(), 162u);
}

TEST(PlaybackRing, ContentSurvivesManyWrapsAndReadingAllocatesNothing) {
    PlaybackRing ring(256);
    auto reader = ring.reader();
    std::vector<float> left(96), right(96);
    std::int64_t next = 0, expected = 0;
    // Starts after the vectors and the reader exist, so their allocations are not counted. The
    // chunk below lives on the stack for the same reason.
    TestSupport::AllocationGuard guard;
    while (expected < 10 * 256) {
        {
            // Write as much as fits, in odd sizes.
            float chunk[2 * 77];
            for (int i = 0; i < 77; ++i) {
                chunk[2 * i] = static_cast<float>(next + i);
                chunk[2 * i + 1] = static_cast<float>(-(next + i));
            }
            next += ring.write(chunk, 77);
        }
        // Asks for more than the 77 frames just written, so the ring is drained on each turn. As
        // 77 does not divide 256, the wrap falls at different places within a chunk.
        const auto got = reader.readPlanar(left.data(), right.data(), 96);
        for (std::int64_t i = 0; i < got; ++i) {
            ASSERT_EQ(left[static_cast<std::size_t>(i)], static_cast<float>(expected + i));
            ASSERT_EQ(right[static_cast<std::size_t>(i)], static_cast<float>(-(expected + i)));
        }
        expected += got;
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

TEST(MonitorMode, AppliesToStereoPairs) {
    struct Case {
        MonitorMode mode;
        std::vector<float> in, out;
        std::int64_t channels;
    };
    // Mono puts the average in both channels: 0.5 and 0.25 become 0.375 twice. Left and right copy
    // one channel over the other.
    const Case cases[] = {
        {MonitorMode::stereo, {1, 0}, {1, 0}, 2},
        {MonitorMode::mono, {1, 0, 0.5f, 0.25f}, {0.5f, 0.5f, 0.375f, 0.375f}, 2},
        {MonitorMode::left, {1, 0.25f}, {1, 1}, 2},
        {MonitorMode::right, {1, 0.25f}, {0.25f, 0.25f}, 2},
        {MonitorMode::right, {1, 0.25f, 7}, {0.25f, 0.25f, 7}, 2},  // a trailing odd sample stays
        {MonitorMode::mono, {1, 0}, {1, 0}, 1},                     // one channel: never changed
        {MonitorMode::mono, {1}, {1}, 2},
    };
    for (const auto& c : cases) {
        auto samples = c.in;
        // Works in place and takes the number of samples, not frames.
        Monitor::apply(c.mode, samples.data(), samples.size(), c.channels);
        EXPECT_EQ(samples, c.out) << Monitor::rawValue(c.mode);
    }
    for (const auto mode : Monitor::allMonitorModes) {
        EXPECT_EQ(Monitor::monitorModeFromRawValue(Monitor::rawValue(mode)), mode);
    }
    // A name that belongs to no mode gives no value, not a default mode.
    EXPECT_FALSE(Monitor::monitorModeFromRawValue("Stereo"));
}
