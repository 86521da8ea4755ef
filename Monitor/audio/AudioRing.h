#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Monitor/audio/AudioRingWriter.h"

namespace Monitor {

// The hand-over of captured audio from the render thread to the network side.
//
// One writer (the render thread, through an `AudioRingWriter`) stores interleaved frames and
// publishes the count of frames written so far. Readers copy blocks by absolute frame position
// and never block the writer: it always overwrites the oldest frames, and a reader learns after
// copying, from a second look at the position (a sequence-counter check), whether the block was
// overwritten while it copied. Any block still inside `readableWindow` can be read again, so
// the ring is also the history that retransmissions are served from.
//
// `position` is the only shared word (release store by the writer, acquire loads by readers).
// Samples are plain stores and loads; a torn copy is rejected, never returned.
class AudioRing {
  public:
    // The most frames one render cycle may write: a writer may have stored that many beyond the
    // published position, so readers keep that much slack (`safetyFrames`) behind the writer.
    static constexpr std::int64_t maximumCycleFrames = 4096;
    static constexpr std::int64_t safetyFrames = maximumCycleFrames;
    static constexpr std::int64_t minimumCapacityFrames = 8192;

    // `channels` must be 1 or 2. The capacity is the smallest power of two at least
    // max(capacityFrames, 8192).
    AudioRing(std::int64_t channels, std::int64_t capacityFrames);
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    std::int64_t channels() const { return channels_; }
    std::int64_t capacityFrames() const { return capacityFrames_; }
    std::int64_t readableWindow() const { return capacityFrames_ - safetyFrames; }

    // Frames published so far. Any thread.
    std::uint64_t writtenFrames() const { return position_->load(std::memory_order_acquire); }

    AudioRingWriter writer();

    // Copies frames [from, from + frames) into `into`, `outChannels` samples per frame (the
    // first `outChannels` ring channels). True if `into` holds a valid copy; false if the block
    // is not complete yet, has left the readable window, or was overwritten while being copied
    // (then `into` holds garbage). Any thread; never blocks the writer.
    [[nodiscard]] bool read(std::uint64_t from, std::int64_t frames, std::int64_t outChannels,
                            float* into) const noexcept;

  private:
    std::int64_t channels_;
    std::int64_t capacityFrames_;
    std::unique_ptr<float[]> data_;
    std::unique_ptr<std::atomic<std::uint64_t>> position_;
};

}  // namespace Monitor
