#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace Monitor {

// The reader's handle on a `PlaybackRing`: plain pointers, no ownership. The ring must outlive
// every reader.
struct PlaybackRingReader {
    const float* data = nullptr;
    std::atomic<std::uint64_t>* counters = nullptr;  // written, read, underrun
    std::uint64_t mask = 0;

    // Copies up to `frames` frames into `left` and (when given) `right`, zero-fills the rest and
    // counts what was missing as underrun; the frames that came from the ring.
    // Audio output thread only; no allocation, lock or system call.
    std::int64_t readPlanar(float* left, float* right, std::int64_t frames) const noexcept;
};

// Decoded stereo audio from the receiver's queue to the audio output thread: one writer, one
// reader, no locks. Monotonic 64-bit written/read counters (release store after the copies,
// acquire load before them) and an atomic count of frames asked for but not there.
class PlaybackRing {
  public:
    static constexpr std::int64_t channels = 2;

    // The smallest power of two at least max(capacityFrames, 256).
    explicit PlaybackRing(std::int64_t capacityFrames);
    PlaybackRing(const PlaybackRing&) = delete;
    PlaybackRing& operator=(const PlaybackRing&) = delete;

    std::int64_t capacityFrames() const { return capacityFrames_; }
    // Approximate while the other side runs.
    std::int64_t queuedFrames() const;
    std::int64_t freeFrames() const { return capacityFrames_ - queuedFrames(); }
    std::uint64_t underrunFrames() const;

    // Writes up to `frames` interleaved stereo frames; the frames written (the rest is dropped).
    // Writer only.
    std::int64_t write(const float* interleaved, std::int64_t frames);

    PlaybackRingReader reader();

  private:
    std::int64_t capacityFrames_;
    std::unique_ptr<float[]> data_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counters_;
};

// The listening mode applied to each stereo block before it is played.
enum class MonitorMode { stereo, mono, left, right };

inline constexpr MonitorMode allMonitorModes[] = {MonitorMode::stereo, MonitorMode::mono,
                                                  MonitorMode::left, MonitorMode::right};

// "stereo", "mono", "left", "right".
const char* rawValue(MonitorMode mode);
std::optional<MonitorMode> monitorModeFromRawValue(std::string_view text);

// Applies `mode` in place to an interleaved block; only 2-channel blocks change.
void apply(MonitorMode mode, float* interleaved, std::size_t samples, std::int64_t channels);

}  // namespace Monitor
