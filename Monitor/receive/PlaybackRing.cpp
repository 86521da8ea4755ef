/*
 * Carries stereo frames between two threads through a power-of-two ring, and holds the helpers
 * that name and apply a listening mode. The writer copies frames in and then publishes its
 * counter; the reader handle copies them out as separate channels and then publishes its own,
 * which frees the slots. The counters only grow, and a mask turns them into slots. Both sides work
 * on the same arrays, which the ring owns.
 */
#include "Monitor/receive/PlaybackRing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/foundation/Precondition.h"

namespace Monitor {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the audio output thread must never wait on a lock inside an atomic");

namespace {
constexpr std::size_t writtenIndex = 0;
constexpr std::size_t readIndex = 1;
constexpr std::size_t underrunIndex = 2;
}  // namespace

PlaybackRing::PlaybackRing(std::int64_t capacityFrames) {
    const auto wanted = std::max<std::int64_t>(capacityFrames, 256);
    // Checked before rounding, so that neither bit_ceil nor the later multiplication by the
    // channel count can overflow. A wish for 300 frames becomes 512.
    Platform::precondition(wanted <= (std::int64_t{1} << 40), "PlaybackRing capacity too large");
    capacityFrames_ = static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(wanted)));
    data_ = std::make_unique<float[]>(static_cast<std::size_t>(capacityFrames_ * channels));
    counters_ = std::make_unique<std::atomic<std::uint64_t>[]>(3);
    for (std::size_t i = 0; i < 3; ++i) counters_[i].store(0, std::memory_order_relaxed);
}

std::int64_t PlaybackRing::queuedFrames() const {
    // Read from a third thread the two loads can straddle a write and a read: keep the result
    // within 0 … capacity.
    const auto read = counters_[readIndex].load(std::memory_order_acquire);
    // Loaded after the read counter, so it cannot be behind it. It can be more than a capacity
    // ahead if both sides moved in between, hence the cap below.
    const auto written = counters_[writtenIndex].load(std::memory_order_acquire);
    const auto queued = written >= read ? written - read : 0;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(queued, static_cast<std::uint64_t>(capacityFrames_)));
}

std::uint64_t PlaybackRing::underrunFrames() const {
    return counters_[underrunIndex].load(std::memory_order_relaxed);
}

std::int64_t PlaybackRing::write(const float* interleaved, std::int64_t frames) {
    const auto written = counters_[writtenIndex].load(std::memory_order_relaxed);
    const auto read =
        counters_[readIndex].load(std::memory_order_acquire);  // slots freed by the reader
    const auto free = capacityFrames_ - static_cast<std::int64_t>(written - read);
    const auto n = std::min(frames, free);
    if (n <= 0) return 0;
    const auto mask = static_cast<std::uint64_t>(capacityFrames_ - 1);
    for (std::int64_t done = 0; done < n;) {
        const auto slot = (written + static_cast<std::uint64_t>(done)) & mask;
        // A run ends at the array's end, so a write takes at most two copies. With capacity 256
        // and written at 250, ten frames go to slots 250 to 255 and then 0 to 3.
        const auto run =
            std::min<std::int64_t>(n - done, capacityFrames_ - static_cast<std::int64_t>(slot));
        std::memcpy(data_.get() + slot * 2, interleaved + done * 2,
                    static_cast<std::size_t>(run) * 2 * sizeof(float));
        done += run;
    }
    // Stored last: the release makes the copied samples visible to a reader that acquires this
    // counter. Stored earlier, the reader could play slots not yet filled.
    counters_[writtenIndex].store(written + static_cast<std::uint64_t>(n),
                                  std::memory_order_release);
    return n;
}

PlaybackRingReader PlaybackRing::reader() {
    // The capacity is a power of two, so capacity minus one masks a counter to its slot.
    return {data_.get(), counters_.get(), static_cast<std::uint64_t>(capacityFrames_ - 1)};
}

// Without a right buffer the right channel is dropped, not mixed into the left. The read counter
// moves only after the copies, since the writer may overwrite slots as soon as it does.
std::int64_t PlaybackRingReader::readPlanar(float* left, float* right,
                                            std::int64_t frames) const noexcept {
    if (frames <= 0) return 0;
    const auto written = counters[writtenIndex].load(std::memory_order_acquire);
    const auto read = counters[readIndex].load(std::memory_order_relaxed);
    const auto available = static_cast<std::int64_t>(written - read);
    const auto m = std::min(frames, available);
    for (std::int64_t i = 0; i < m; ++i) {
        const float* frame = data + ((read + static_cast<std::uint64_t>(i)) & mask) * 2;
        left[i] = frame[0];
        if (right != nullptr) right[i] = frame[1];
    }
    for (std::int64_t i = std::max<std::int64_t>(m, 0); i < frames; ++i) {
        left[i] = 0;
        if (right != nullptr) right[i] = 0;
    }
    if (m >= 1)
        counters[readIndex].store(read + static_cast<std::uint64_t>(m), std::memory_order_release);
    // Asked for 128 frames with 100 queued, the call plays 100, adds 28 frames of silence and
    // counts 28 as underrun.
    if (available < frames) {
        counters[underrunIndex].fetch_add(
            static_cast<std::uint64_t>(frames - std::max<std::int64_t>(m, 0)),
            std::memory_order_relaxed);
    }
    return std::max<std::int64_t>(m, 0);
}

const char* rawValue(MonitorMode mode) {
    switch (mode) {
        case MonitorMode::stereo:
            return "stereo";
        case MonitorMode::mono:
            return "mono";
        case MonitorMode::left:
            return "left";
        case MonitorMode::right:
            return "right";
    }
    return "";
}

std::optional<MonitorMode> monitorModeFromRawValue(std::string_view text) {
    for (const auto mode : allMonitorModes) {
        // Compares against rawValue itself, so the two directions cannot disagree. The match is
        // exact and case-sensitive.
        if (text == rawValue(mode)) return mode;
    }
    return std::nullopt;
}

void apply(MonitorMode mode, float* interleaved, std::size_t samples, std::int64_t channels) {
    if (channels != 2 || mode == MonitorMode::stereo || samples < 2) return;
    // The bound k + 1 leaves an odd last sample untouched. In mono, 0.5 and 0.25 both become
    // 0.375.
    for (std::size_t k = 0; k + 1 < samples; k += 2) {
        const float l = interleaved[k], r = interleaved[k + 1];
        const float value = mode == MonitorMode::mono   ? (l + r) * 0.5f
                            : mode == MonitorMode::left ? l
                                                        : r;
        interleaved[k] = value;
        interleaved[k + 1] = value;
    }
}

}  // namespace Monitor
