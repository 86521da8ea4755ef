#pragma once

#include <atomic>
#include <cstdint>

namespace Monitor {

class AudioRing;

// The render thread's handle on an `AudioRing`: plain pointers, no ownership, no reference
// counting. Must not outlive its ring.
//
// Per render cycle: `begin`, one `copy` or `copySilence` per ring channel (or one
// `copyStereo`), all with the same `at` and `frames`, then `publish(begin + frames)`.
// Render thread only; no allocation, lock or system call.
struct AudioRingWriter {
    float* data = nullptr;
    std::atomic<std::uint64_t>* position = nullptr;
    std::uint64_t mask = 0;
    std::int64_t channels = 0;

    // The published position: where this cycle's first frame goes. The fence keeps this
    // cycle's sample stores behind the previous publish on weakly ordered processors, so a
    // reader that sees old samples overwritten also sees the position that says so.
    std::uint64_t begin() const noexcept {
        const auto published = position->load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        return published;
    }

    // Stores source[i × stride] as channel `channel` of frame at + i, for i in [0, frames).
    void copy(std::int64_t channel, const float* from, std::int64_t stride, std::int64_t frames,
              std::uint64_t at) const noexcept;

    // The same with 0.0 for every sample.
    void copySilence(std::int64_t channel, std::int64_t frames, std::uint64_t at) const noexcept;

    // Channels 0 and 1 at once, as copy(0, left, stride, …) then copy(1, right, stride, …):
    // the same samples in the ring, in one pass. With `peaks`, that pass also raises them to
    // each channel's largest magnitude (NaN passed over), so a meter needs no pass of its own.
    void copyStereo(const float* left, const float* right, std::int64_t stride, std::int64_t frames,
                    std::uint64_t at, float peaks[2] = nullptr) const noexcept;

    // Makes the cycle visible to readers: frames before `end` are complete.
    void publish(std::uint64_t end) const noexcept {
        position->store(end, std::memory_order_release);
    }
};

}  // namespace Monitor
