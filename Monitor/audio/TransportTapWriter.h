#pragma once

#include <atomic>
#include <cstdint>

namespace Monitor {

// The render thread's handle on a `TransportTap`: plain pointers into the tap's blocks, no
// ownership. Must not outlive its tap.
struct TransportTapWriter {
    std::uint64_t* events = nullptr;
    std::atomic<std::uint64_t>* counters = nullptr;
    std::atomic<std::uint64_t>* state = nullptr;
    std::atomic<std::uint64_t>* snapshot = nullptr;

    // Records one render cycle: `stream` is the ring position of its first frame, `frames` its
    // length. Queues an event when the flags changed or the song position did not continue
    // from the previous cycle, and always refreshes the snapshot.
    // Render thread only; no allocation, lock or system call.
    void record(std::uint64_t stream, std::int64_t song, bool isPlaying, bool isCycling,
                bool isRecording, std::int64_t frames, double tempo, std::int64_t numerator,
                std::int64_t denominator) const noexcept;
};

}  // namespace Monitor
