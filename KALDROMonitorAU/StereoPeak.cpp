#include "KALDROMonitorAU/StereoPeak.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KALDROMonitorAU {

namespace {

// `x > m ? x : m` keeps m when x is NaN, as the processor's max instruction does with x first,
// so the vector and scalar parts agree on every input.
inline float larger(float m, float x) {
    return x > m ? x : m;
}

}  // namespace

void interleavedStereoPeaks(const float* a, std::size_t frames, float* left,
                            float* right) noexcept {
    float l = 0, r = 0;
    std::size_t frame = 0;
#if defined(__SSE2__)
    // Lanes 0 and 2 hold left samples, 1 and 3 right ones; two accumulators hide the latency.
    const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m0 = _mm_setzero_ps(), m1 = m0;
    for (; frame + 4 <= frames; frame += 4) {
        const float* p = a + 2 * frame;
        m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p), signless), m0);
        m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + 4), signless), m1);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(m0, m1));
    l = larger(lanes[0], lanes[2]);
    r = larger(lanes[1], lanes[3]);
#endif
    for (; frame < frames; ++frame) {
        l = larger(l, std::fabs(a[2 * frame]));
        r = larger(r, std::fabs(a[2 * frame + 1]));
    }
    *left = l;
    *right = r;
}

}  // namespace KALDROMonitorAU
