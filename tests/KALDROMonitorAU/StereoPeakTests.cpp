#include "KALDROMonitorAU/StereoPeak.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/dsp/VectorDSP.h"

namespace KALDROMonitorAU {
namespace {

// Against the platform's strided maximum, over every length around the vector width, with NaNs
// and negative values; the buffer ends right after the last frame so that a read past it shows
// under the address sanitizer.
TEST(StereoPeak, MatchesTheStridedMaximumOfEachChannel) {
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    for (std::size_t frames = 0; frames < 70; ++frames) {
        std::vector<float> stereo(2 * frames);
        for (auto& x : stereo) {
            const auto r = next();
            x = r % 13 == 0 ? std::numeric_limits<float>::quiet_NaN()
                            : static_cast<float>(static_cast<int>(r % 2001) - 1000) / 100.0f;
        }
        float left = -1, right = -1, expectedLeft = 0, expectedRight = 0;
        interleavedStereoPeaks(stereo.data(), frames, &left, &right);
        if (frames > 0) {
            Platform::vDSP_maxmgv(stereo.data(), 2, &expectedLeft, frames);
            Platform::vDSP_maxmgv(stereo.data() + 1, 2, &expectedRight, frames);
        }
        EXPECT_EQ(left, expectedLeft) << frames;
        EXPECT_EQ(right, expectedRight) << frames;
    }
}

}  // namespace
}  // namespace KALDROMonitorAU
