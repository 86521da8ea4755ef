/*
 * Checks an audio ring by writing samples whose value tells their absolute frame and channel, then
 * comparing what read() gives back. The helpers work in render cycles: take the start from
 * begin(), copy the channels there, then publish the new end, which makes the frames readable. The
 * tests cover capacity rounding, the edges of the readable window, blocks that wrap, ignored
 * copies, and the agreement of copyStereo() with two copy() calls. Each test builds its own rings,
 * so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Monitor/audio/AudioRing.h"

using Monitor::AudioRing;

namespace {

// A recognisable sample for (absolute frame, channel).
float sampleAt(std::uint64_t frame, std::int64_t channel) {
    // The modulo keeps the value below 100000, where a float still holds the quarter and the half
    // exactly, so tests can compare with ==. Frame 100003 of channel 1 gives 3.5. No sample is
    // zero, so silence cannot pass for the pattern.
    return static_cast<float>(frame % 100000) + (channel == 0 ? 0.25f : 0.5f);
}

// Writes `frames` frames of the pattern as one render cycle.
void writeCycle(AudioRing& ring, std::int64_t frames) {
    auto writer = ring.writer();
    const auto start = writer.begin();
    for (std::int64_t channel = 0; channel < ring.channels(); ++channel) {
        std::vector<float> source(static_cast<std::size_t>(frames));
        for (std::int64_t i = 0; i < frames; ++i) {
            source[static_cast<std::size_t>(i)] =
                sampleAt(start + static_cast<std::uint64_t>(i), channel);
        }
        writer.copy(channel, source.data(), 1, frames, start);
    }
    // Publishing comes after the channels are copied, since a reader may take the frames once the
    // position moves. The argument is an absolute end position, not a count.
    writer.publish(start + static_cast<std::uint64_t>(frames));
}

// Splits the total into cycles, the last one possibly shorter: 70000 frames become 17 cycles of
// 4096 and one of 368. A total of zero or less writes nothing.
void publishFrames(AudioRing& ring, std::int64_t total, std::int64_t cycle = 4096) {
    while (total > 0) {
        const auto frames = std::min(total, cycle);
        writeCycle(ring, frames);
        total -= frames;
    }
}

// Expects interleaved samples: with two output channels, index 5 is channel 1 of frame from + 2.
// An empty block counts as a match.
bool holdsPattern(const std::vector<float>& block, std::uint64_t from, std::int64_t outChannels) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        const auto frame = from + i / static_cast<std::size_t>(outChannels);
        const auto channel = static_cast<std::int64_t>(i % static_cast<std::size_t>(outChannels));
        if (block[i] != sampleAt(frame, channel)) return false;
    }
    return true;
}

}  // namespace

TEST(AudioRing, CapacityRoundsUpToAPowerOfTwoOfAtLeast8192) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-5, 8192},    {0, 8192},      {100, 8192},     {8192, 8192},
        {8193, 16384}, {65536, 65536}, {65537, 131072},
    };
    for (const auto& [requested, expected] : cases) {
        AudioRing ring(2, requested);
        EXPECT_EQ(ring.capacityFrames(), expected) << requested;
        // The window is smaller than the buffer by a safety margin: a capacity of 65536 leaves
        // 61440 readable frames, the figure ReadWindowEdges relies on.
        EXPECT_EQ(ring.readableWindow(), expected - AudioRing::safetyFrames);
    }
}

TEST(AudioRing, ChannelCountOtherThanOneOrTwoStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(AudioRing(0, 65536), "1 or 2 channels");
    EXPECT_DEATH(AudioRing(3, 65536), "1 or 2 channels");
}

TEST(AudioRing, NewRingHasNothingToRead) {
    AudioRing ring(2, 65536);
    EXPECT_EQ(ring.writtenFrames(), 0u);
    std::vector<float> block(2);
    EXPECT_FALSE(ring.read(0, 1, 2, block.data()));
}

// Which blocks a reader may take, around the edges of the readable window.
TEST(AudioRing, ReadWindowEdges) {
    struct Case {
        std::int64_t published;
        std::uint64_t from;
        std::int64_t frames;
        std::int64_t outChannels;
        bool readable;
    };
    const Case cases[] = {
        {1000, 900, 100, 2, true},      // ends exactly at the published position
        {1000, 901, 100, 2, false},     // one frame short of complete
        {1000, 1000, 1, 2, false},      // not started
        {1000, 2000, 1, 2, false},      // far in the future
        {1000, 0, 1000, 2, true},       // everything so far
        {70000, 8560, 128, 2, true},    // 70000 − 61440: the oldest trusted frame
        {70000, 8559, 128, 2, false},   // one frame older
        {70000, 69872, 128, 1, true},   // first channel only
        {70000, 69872, 128, 3, false},  // more channels than the ring has
        {1000, 0, 0, 2, false},         // empty block
        {1000, 0, -4, 2, false},       {1000, 0, 4, 0, false},
    };
    for (const auto& c : cases) {
        AudioRing ring(2, 65536);
        publishFrames(ring, c.published);
        // Both factors are raised to at least 1, because a negative frame count cast to size_t
        // would ask for an enormous vector; -4 frames of 2 channels gives 2 elements.
        std::vector<float> block(static_cast<std::size_t>(
            std::max<std::int64_t>(c.frames, 1) * std::max<std::int64_t>(c.outChannels, 1)));
        const bool read = ring.read(c.from, c.frames, c.outChannels, block.data());
        EXPECT_EQ(read, c.readable) << "published " << c.published << " from " << c.from;
        if (read) {
            EXPECT_TRUE(holdsPattern(block, c.from, c.outChannels)) << c.from;
        }
    }
}

TEST(AudioRing, BlocksCrossingTheEndOfTheBufferReadBackUnchanged) {
    for (const std::int64_t channels : {1, 2}) {
        AudioRing ring(channels, 8192);
        publishFrames(ring, 8100, 100);
        publishFrames(ring, 300, 300);  // cycle 8100…8399 wraps at 8192
        std::vector<float> block(static_cast<std::size_t>(300 * channels));
        ASSERT_TRUE(ring.read(8100, 300, channels, block.data()));
        EXPECT_TRUE(holdsPattern(block, 8100, channels)) << channels;
    }
}

TEST(AudioRing, WriterIgnoresChannelsOutsideTheRingAndEmptyCopies) {
    AudioRing ring(2, 8192);
    auto writer = ring.writer();
    const float ones[4] = {1, 1, 1, 1};
    writer.copy(2, ones, 1, 4, 0);
    writer.copy(-1, ones, 1, 4, 0);
    writer.copy(0, ones, 1, 0, 0);
    writer.copySilence(2, 4, 0);
    writer.publish(4);
    // Filled with -1 so that the zeros checked below must come from read(), not from the vector's
    // own initial value.
    std::vector<float> block(8, -1);
    ASSERT_TRUE(ring.read(0, 4, 2, block.data()));
    EXPECT_EQ(block, std::vector<float>(8, 0.0f));
}

TEST(AudioRing, StereoCopyMatchesTwoChannelCopies) {
    std::vector<float> interleaved(2 * 300), left(300), right(300);
    for (std::size_t i = 0; i < 300; ++i) {
        left[i] = interleaved[2 * i] = static_cast<float>(i);
        right[i] = interleaved[2 * i + 1] = -static_cast<float>(i);
    }
    AudioRing perChannel(2, 8192), fusedPlanar(2, 8192), fusedInterleaved(2, 8192);
    const std::uint64_t at = 8100;  // crosses the end of the buffer
    // Publishing without copying only moves the position, so the 300 frames that follow put 92
    // before the end of the buffer and 208 at its start.
    for (auto* ring : {&perChannel, &fusedPlanar, &fusedInterleaved}) ring->writer().publish(at);
    perChannel.writer().copy(0, interleaved.data(), 2, 300, at);
    perChannel.writer().copy(1, interleaved.data() + 1, 2, 300, at);
    fusedPlanar.writer().copyStereo(left.data(), right.data(), 1, 300, at);
    fusedInterleaved.writer().copyStereo(interleaved.data(), interleaved.data() + 1, 2, 300, at);
    std::vector<float> expected(600), got(600);
    perChannel.writer().publish(at + 300);
    ASSERT_TRUE(perChannel.read(at, 300, 2, expected.data()));
    // The two copy() calls are checked against the input first, so that they can serve as the
    // reference for both forms of copyStereo().
    EXPECT_EQ(expected, interleaved);
    for (auto* ring : {&fusedPlanar, &fusedInterleaved}) {
        ring->writer().publish(at + 300);
        ASSERT_TRUE(ring->read(at, 300, 2, got.data()));
        EXPECT_EQ(got, expected);
    }
}
