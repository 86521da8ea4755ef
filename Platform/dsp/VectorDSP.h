#pragma once

#include <cstddef>

namespace Platform {

using vDSP_Stride = long;
using vDSP_Length = unsigned long;

// *c = the largest |a[i × stride]| for i in [0, n); 0 when n is 0. NaN samples are passed over.
// Real-time safe: no allocation, lock or system call.
void vDSP_maxmgv(const float* a, vDSP_Stride stride, float* c, vDSP_Length n) noexcept;

}  // namespace Platform
