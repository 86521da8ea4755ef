#include "Platform/dsp/VectorDSP.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Platform {

namespace {

// `x > m ? x : m` keeps m when x is NaN, exactly as the processor's max instruction does with
// x first, so the scalar and vector paths agree on every input.
inline float larger(float m, float x) {
    return x > m ? x : m;
}

struct Lanes {
    float v[4] = {0, 0, 0, 0};
};

// Lane-wise largest magnitude over the contiguous floats p[0, 4 × vectors): lane k covers
// p[k], p[k + 4], p[k + 8], … Four accumulators hide the max instruction's latency.
Lanes laneMaxima(const float* p, std::size_t vectors) noexcept {
    Lanes result;
#if defined(__SSE2__)
    const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m0 = _mm_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
    std::size_t v = 0;
    for (; v + 4 <= vectors; v += 4, p += 16) {
        m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p), signless), m0);
        m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + 4), signless), m1);
        m2 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + 8), signless), m2);
        m3 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + 12), signless), m3);
    }
    for (; v < vectors; ++v, p += 4) m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p), signless), m0);
    _mm_storeu_ps(result.v, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
#else
    for (std::size_t i = 0; i < vectors * 4; ++i) {
        result.v[i % 4] = larger(result.v[i % 4], std::fabs(p[i]));
    }
#endif
    return result;
}

}  // namespace

void vDSP_maxmgv(const float* a, vDSP_Stride stride, float* c, vDSP_Length n) noexcept {
    float m = 0;
    vDSP_Length i = 0;
    if (stride == 1) {
        const auto lanes = laneMaxima(a, n / 4);
        m = larger(larger(lanes.v[0], lanes.v[1]), larger(lanes.v[2], lanes.v[3]));
        i = (n / 4) * 4;
    } else if (stride == 2 && n > 0) {
        // The span a[0 … 2n − 2] read whole: elements sit in lanes 0 and 2, the floats in
        // between in lanes 1 and 3 are read but not counted.
        const vDSP_Length vectors = (2 * n - 1) / 4;
        const auto lanes = laneMaxima(a, vectors);
        m = larger(lanes.v[0], lanes.v[2]);
        i = 2 * vectors;
    }
    for (; i < n; ++i) m = larger(m, std::fabs(a[static_cast<long>(i) * stride]));
    *c = m;
}

}  // namespace Platform
