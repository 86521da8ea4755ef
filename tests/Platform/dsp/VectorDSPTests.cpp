/*
 * Checks that vDSP_maxmgv reports the largest absolute value among n floats taken stride slots
 * apart. A table of hand-written cases fixes the results for edges such as empty input, NaN and
 * infinity, then generated buffers compare the function with a scalar loop. Both tests preset the
 * result to -1, which no magnitude can equal, so a call that writes nothing fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Platform/dsp/VectorDSP.h"

using Platform::vDSP_maxmgv;

TEST(VectorDSP, MaxMagnitudeOverStrides) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> samples;
        long stride;
        unsigned long n;
        float expected;
    };
    // n counts the elements visited, not the floats in the buffer: stride 2 with n 3 reads 0.1,
    // -0.3 and 0.2, and a 5.0 would win if the stride were ignored.
    const Case cases[] = {
        {"empty", {}, 1, 0, 0.0f},
        {"negative wins", {0.1f, -0.9f, 0.5f}, 1, 3, 0.9f},
        {"tail past the unrolled part", {0, 0, 0, 0, 0, 0, 0, -0.75f}, 1, 8, 0.75f},
        {"odd length", {0, 0, 0, 0, 0.25f}, 1, 5, 0.25f},
        {"stride 2 skips odd slots", {0.1f, 5.0f, -0.3f, 5.0f, 0.2f, 5.0f}, 2, 3, 0.3f},
        {"stride 2 long", {0, 9, 0, 9, 0, 9, 0, 9, 0, 9, -0.6f, 9}, 2, 6, 0.6f},
        {"stride 3", {0.5f, 9, 9, -0.7f, 9, 9}, 3, 2, 0.7f},
        {"NaN passed over", {nan, 0.5f, nan, -0.25f, nan}, 1, 5, 0.5f},
        {"infinity",
         {0.1f, -std::numeric_limits<float>::infinity()},
         1,
         2,
         std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        float result = -1;
        vDSP_maxmgv(c.samples.data(), c.stride, &result, c.n);
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

// The vector paths against a plain loop, over every length around the vector widths, with
// NaNs and negative values; the buffer ends right after the last element so that a read past
// the span shows under the address sanitizer.
TEST(VectorDSP, VectorPathsMatchAPlainLoop) {
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    auto reference = [](const float* a, long stride, unsigned long n) {
        float m = 0;
        for (unsigned long i = 0; i < n; ++i) {
            const float x = std::fabs(a[static_cast<long>(i) * stride]);
            // A comparison with NaN is false, so a NaN leaves m alone.
            if (x > m) m = x;
        }
        return m;
    };
    for (unsigned long n = 0; n < 70; ++n) {
        for (const long stride : {1L, 2L, 3L}) {
            // Stride 3 with n 5 needs 4 * 3 + 1 = 13 floats; n 0 is split off because n - 1 would
            // wrap.
            const auto span = n == 0 ? 0 : (n - 1) * static_cast<unsigned long>(stride) + 1;
            std::vector<float> a(span);
            for (auto& x : a) {
                const auto r = next();
                // r % 2001 lies in 0 to 2000, so the numbers run from -10 to 10 in steps of 0.01.
                x = r % 17 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : static_cast<float>(static_cast<int>(r % 2001) - 1000) / 100.0f;
            }
            float result = -1;
            vDSP_maxmgv(a.data(), stride, &result, n);
            EXPECT_EQ(result, reference(a.data(), stride, n)) << "n " << n << " stride " << stride;
        }
    }
}
