#pragma once

#include <cstddef>

namespace KALDROMonitorAU {

// Both peaks of an interleaved stereo block in one pass over it, where the platform's strided
// maximum would take two: the same results as vDSP_maxmgv(a, 2, left, frames) and
// vDSP_maxmgv(a + 1, 2, right, frames), NaN samples passed over.
// Render thread; no allocation, lock or system call.
void interleavedStereoPeaks(const float* a, std::size_t frames, float* left, float* right) noexcept;

}  // namespace KALDROMonitorAU
