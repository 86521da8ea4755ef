/*
 * Keeps interleaved float frames in a power-of-two ring that one writer fills and readers copy
 * from by absolute frame number. A write cycle finds its slots by masking the frame number and
 * publishes the new position last. A read checks that position before copying and again
 * afterwards, and gives up its copy if the writer came too close in the meantime. Both sides use
 * the same helper to split a block that crosses the end of the buffer.
 */
#include "Monitor/audio/AudioRing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Monitor/audio/StereoKernels.h"
#include "Platform/foundation/Precondition.h"
#include "Platform/foundation/ValidatedRace.h"

namespace Monitor {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the render thread must never wait on a lock inside an atomic");

namespace {

// A power of two is kept and anything else rounds up: 10000 gives 16384, while 100 is first raised
// to 8192. Slot lookup depends on this, since masking with capacity - 1 equals a modulo only for
// powers of two.
std::int64_t roundedCapacity(std::int64_t requested) {
    const auto wanted = std::max(requested, AudioRing::minimumCapacityFrames);
    Platform::precondition(wanted <= (std::int64_t{1} << 40), "AudioRing capacity too large");
    return static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(wanted)));
}

// Calls body(slot, offset, count) for each contiguous run of slots that frames
// [at, at + frames) occupy, in order.
template <class Body>
inline void forEachRun(std::uint64_t mask, std::uint64_t at, std::int64_t frames, Body body) {
    const auto capacity = static_cast<std::int64_t>(mask + 1);
    std::int64_t offset = 0;
    while (offset < frames) {
        const auto slot =
            static_cast<std::int64_t>((at + static_cast<std::uint64_t>(offset)) & mask);
        // At least 1, because slot stays below capacity, so the loop ends. With 8192 slots, at =
        // 8190 and frames = 5 give the runs (8190, 0, 2) and (0, 2, 3).
        const auto count = std::min(frames - offset, capacity - slot);
        body(slot, offset, count);
        offset += count;
    }
}

}  // namespace

AudioRing::AudioRing(std::int64_t channels, std::int64_t capacityFrames)
    : channels_(channels), capacityFrames_(roundedCapacity(capacityFrames)) {
    Platform::precondition(channels == 1 || channels == 2, "AudioRing needs 1 or 2 channels");
    // make_unique zero-fills the array, so slots hold silence until they are first written.
    data_ = std::make_unique<float[]>(static_cast<std::size_t>(capacityFrames_ * channels_));
    position_ = std::make_unique<std::atomic<std::uint64_t>>(0);
}

AudioRingWriter AudioRing::writer() {
    return AudioRingWriter{data_.get(), position_.get(),
                           static_cast<std::uint64_t>(capacityFrames_ - 1), channels_};
}

bool AudioRing::read(std::uint64_t from, std::int64_t frames, std::int64_t outChannels,
                     float* into) const noexcept {
    // Must come first: a negative count would turn into a huge unsigned number in the comparisons
    // below.
    if (frames <= 0 || outChannels <= 0 || outChannels > channels_) return false;
    const auto window = static_cast<std::uint64_t>(readableWindow());
    // Pairs with the release store in publish, so the samples of every frame below `written` are
    // visible before they are copied.
    const auto written = position_->load(std::memory_order_acquire);
    // Has to precede the subtractions, which are unsigned and would wrap.
    if (written < from) return false;                                       // not started yet
    if (written - from < static_cast<std::uint64_t>(frames)) return false;  // not complete yet
    // With 8192 slots the window is 4096 frames, so at written = 10000 the oldest block that can
    // be read starts at 5904.
    if (written - from > window) return false;                              // overwritten
    const auto mask = static_cast<std::uint64_t>(capacityFrames_ - 1);
    const float* data = data_.get();
    {
        const Platform::ValidatedRace copying;  // checked against the position below
        forEachRun(
            mask, from, frames, [&](std::int64_t slot, std::int64_t offset, std::int64_t count) {
                if (outChannels == channels_) {
                    std::memcpy(into + offset * channels_, data + slot * channels_,
                                static_cast<std::size_t>(count * channels_) * sizeof(float));
                    return;
                }
                // Reached only when a stereo ring is read as one channel: slot s supplies data[2 *
                // s] and its second sample is skipped.
                for (std::int64_t i = 0; i < count; ++i) {
                    for (std::int64_t c = 0; c < outChannels; ++c) {
                        into[(offset + i) * outChannels + c] = data[(slot + i) * channels_ + c];
                    }
                }
            });
    }
    // Keeps the sample loads above ahead of the position load below. Otherwise the second look
    // could happen too early and miss an overwrite.
    std::atomic_thread_fence(std::memory_order_acquire);
    const auto after = position_->load(std::memory_order_relaxed);
    return after - from <= window;
}

void AudioRingWriter::copy(std::int64_t channel, const float* from, std::int64_t stride,
                           std::int64_t frames, std::uint64_t at) const noexcept {
    // A channel the ring lacks is ignored, which copyStereo relies on: on a one-channel ring its
    // copy to channel 1 does nothing.
    if (frames <= 0 || channel < 0 || channel >= channels) return;
    float* out = data;
    const auto step = channels;
    const Platform::ValidatedRace writing;  // readers validate what they copy
    forEachRun(mask, at, frames, [&](std::int64_t slot, std::int64_t offset, std::int64_t count) {
        // With two channels, channel 1 of slot 3 is out[7], and its next sample lies two floats
        // further on.
        float* dst = out + slot * step + channel;
        const float* src = from + offset * stride;
        for (std::int64_t i = 0; i < count; ++i) dst[i * step] = src[i * stride];
    });
}

// A channel without input still needs this call each cycle, or readers would get the samples left
// from the previous lap.
void AudioRingWriter::copySilence(std::int64_t channel, std::int64_t frames,
                                  std::uint64_t at) const noexcept {
    if (frames <= 0 || channel < 0 || channel >= channels) return;
    float* out = data;
    const auto step = channels;
    const Platform::ValidatedRace writing;  // readers validate what they copy
    forEachRun(mask, at, frames, [&](std::int64_t slot, std::int64_t, std::int64_t count) {
        float* dst = out + slot * step + channel;
        for (std::int64_t i = 0; i < count; ++i) dst[i * step] = 0.0f;
    });
}

void AudioRingWriter::copyStereo(const float* left, const float* right, std::int64_t stride,
                                 std::int64_t frames, std::uint64_t at,
                                 float peaks[2]) const noexcept {
    if (frames <= 0) return;
    if (channels != 2) {
        copy(0, left, stride, frames, at);
        copy(1, right, stride, frames, at);
        // Measures both inputs, although a one-channel ring has stored only the left one.
        if (peaks != nullptr) stereoPeaks(left, right, stride, frames, peaks);
        return;
    }
    float* out = data;
    const Platform::ValidatedRace writing;  // readers validate what they copy
    // A block that wraps makes two calls with the same `peaks`, so they build up over both runs.
    forEachRun(mask, at, frames, [&](std::int64_t slot, std::int64_t offset, std::int64_t count) {
        interleaveStereo(out + slot * 2, left + offset * stride, right + offset * stride, stride,
                         count, peaks);
    });
}

}  // namespace Monitor
