#include "Monitor/audio/StereoKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Monitor/audio/AudioRing.h"

namespace Monitor {
namespace {

struct Source {
    std::vector<float> storage;
    const float* left;
    const float* right;
    std::int64_t stride;
};

// The three ways a host lays out a stereo block; each buffer ends right after its last sample
// so that a read past it shows under the address sanitizer.
enum class Layout { interleaved, planar, mono };

Source makeSource(Layout layout, std::int64_t frames, std::uint32_t& seed) {
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    Source s;
    s.storage.resize(static_cast<std::size_t>(layout == Layout::mono ? frames : 2 * frames));
    for (auto& x : s.storage) {
        const auto r = next();
        x = r % 13 == 0 ? std::numeric_limits<float>::quiet_NaN()
                        : static_cast<float>(static_cast<int>(r % 2001) - 1000) / 100.0f;
    }
    const float* base = s.storage.data();
    switch (layout) {
        case Layout::interleaved:
            s.left = base;
            s.right = base + 1;
            s.stride = 2;
            break;
        case Layout::planar:
            s.left = base;
            s.right = base + frames;
            s.stride = 1;
            break;
        case Layout::mono:
            s.left = s.right = base;
            s.stride = 1;
            break;
    }
    return s;
}

// A plain loop says what each kernel must give: the same bits copied, and each channel's
// largest magnitude with NaN passed over, raised from what the peaks held.
TEST(StereoKernels, CopyAndPeaksMatchAPlainLoopForEveryLayoutAndLength) {
    std::uint32_t seed = 12345;
    for (const auto layout : {Layout::interleaved, Layout::planar, Layout::mono}) {
        for (std::int64_t frames = 0; frames < 70; ++frames) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(layout) << " " << frames);
            const auto source = makeSource(layout, frames, seed);
            std::vector<float> expected(static_cast<std::size_t>(2 * frames));
            float expectedPeaks[2] = {0.5f, 0.5f};
            for (std::int64_t i = 0; i < frames; ++i) {
                const float x = source.left[i * source.stride], y = source.right[i * source.stride];
                expected[static_cast<std::size_t>(2 * i)] = x;
                expected[static_cast<std::size_t>(2 * i + 1)] = y;
                if (std::fabs(x) > expectedPeaks[0]) expectedPeaks[0] = std::fabs(x);
                if (std::fabs(y) > expectedPeaks[1]) expectedPeaks[1] = std::fabs(y);
            }
            float peaks[2] = {0.5f, 0.5f};
            stereoPeaks(source.left, source.right, source.stride, frames, peaks);
            EXPECT_EQ(peaks[0], expectedPeaks[0]);
            EXPECT_EQ(peaks[1], expectedPeaks[1]);

            for (const bool measured : {false, true}) {
                std::vector<float> out(static_cast<std::size_t>(2 * frames), -7.0f);
                float copiedPeaks[2] = {0.5f, 0.5f};
                interleaveStereo(out.data(), source.left, source.right, source.stride, frames,
                                 measured ? copiedPeaks : nullptr);
                // Bits, not values: NaN must come through as the NaN it was.
                if (!out.empty()) {
                    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)),
                              0);
                }
                if (measured) {
                    EXPECT_EQ(copiedPeaks[0], expectedPeaks[0]);
                    EXPECT_EQ(copiedPeaks[1], expectedPeaks[1]);
                }
            }
        }
    }
}

// Through the ring, across its end: the peaks cover both runs of the wrapped copy.
TEST(StereoKernels, TheRingsCopyMeasuresAcrossItsWrap) {
    AudioRing ring(2, AudioRing::minimumCapacityFrames);
    const auto writer = ring.writer();
    const auto capacity = static_cast<std::int64_t>(writer.mask + 1);
    std::vector<float> left(100, 0.25f), right(100, -0.25f);
    left[97] = -3.0f;  // after the wrap
    right[2] = 2.0f;   // before it
    const auto at = static_cast<std::uint64_t>(capacity - 10);
    writer.publish(at);
    float peaks[2] = {0, 0};
    writer.copyStereo(left.data(), right.data(), 1, 100, at, peaks);
    writer.publish(at + 100);
    EXPECT_EQ(peaks[0], 3.0f);
    EXPECT_EQ(peaks[1], 2.0f);
    std::vector<float> back(200);
    ASSERT_TRUE(ring.read(at, 100, 2, back.data()));
    EXPECT_EQ(back[2 * 97], -3.0f);
    EXPECT_EQ(back[2 * 2 + 1], 2.0f);
}

}  // namespace
}  // namespace Monitor
