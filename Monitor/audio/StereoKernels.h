#pragma once

#include <cstdint>

namespace Monitor {

// One pass over a stereo block for the render thread: the peaks a meter wants and, when asked,
// the interleaved copy the ring wants, so the block is read once. Samples are read as
// left[i × stride] and right[i × stride]; interleaved input is left = a, right = a + 1,
// stride 2. A peak is the largest magnitude seen, NaN samples passed over, and only ever
// raises `peaks[0]` (left) and `peaks[1]` (right) from what they hold.
// No allocation, lock or system call.
void stereoPeaks(const float* left, const float* right, std::int64_t stride, std::int64_t frames,
                 float peaks[2]) noexcept;

// Stores frame i as out[2i] = left[i × stride], out[2i + 1] = right[i × stride], and raises
// `peaks` as `stereoPeaks` does, unless `peaks` is null.
void interleaveStereo(float* out, const float* left, const float* right, std::int64_t stride,
                      std::int64_t frames, float peaks[2]) noexcept;

}  // namespace Monitor
