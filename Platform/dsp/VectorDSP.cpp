#include "Platform/dsp/VectorDSP.h"

#include <cmath>

namespace Platform {

namespace {
// `x > m ? x : m` keeps m when x is NaN and maps onto the processor's max instruction, so the
// compiler vectorises these loops; four accumulators hide the instruction's latency.
inline float larger(float m, float x) { return x > m ? x : m; }
}  // namespace

void vDSP_maxmgv(const float* a, vDSP_Stride stride, float* c, vDSP_Length n) noexcept {
    float m0 = 0, m1 = 0, m2 = 0, m3 = 0;
    vDSP_Length i = 0;
    if (stride == 1) {
        for (; i + 4 <= n; i += 4) {
            m0 = larger(m0, std::fabs(a[i]));
            m1 = larger(m1, std::fabs(a[i + 1]));
            m2 = larger(m2, std::fabs(a[i + 2]));
            m3 = larger(m3, std::fabs(a[i + 3]));
        }
        for (; i < n; ++i) m0 = larger(m0, std::fabs(a[i]));
    } else if (stride == 2) {
        for (; i + 4 <= n; i += 4) {
            m0 = larger(m0, std::fabs(a[2 * i]));
            m1 = larger(m1, std::fabs(a[2 * i + 2]));
            m2 = larger(m2, std::fabs(a[2 * i + 4]));
            m3 = larger(m3, std::fabs(a[2 * i + 6]));
        }
        for (; i < n; ++i) m0 = larger(m0, std::fabs(a[2 * i]));
    } else {
        for (; i < n; ++i) m0 = larger(m0, std::fabs(a[static_cast<long>(i) * stride]));
    }
    *c = larger(larger(m0, m1), larger(m2, m3));
}

}  // namespace Platform
