#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Monitor/control/LevelBin.h"

namespace Monitor {

// A waveform of the song indexed by song position, built from the audio as it is heard, in
// 50 ms bins up to `maxSeconds`. A passage heard again (a new pass: the song position jumped)
// replaces what was stored for it. Written on the receiver's queue, read from the UI thread;
// every operation holds the lock. The per-bin arrays are allocated once.
class SongWaveform {
  public:
    SongWaveform(std::int64_t sampleRate, std::int64_t maxSeconds);

    // Frames offset … offset + count − 1 of `samples` (interleaved, `channels`) are the song
    // positions song … song + count − 1.
    void add(std::int64_t song, const float* samples, std::size_t sampleCount,
             std::int64_t channels, std::int64_t offset, std::int64_t count, bool hadGap);

    // `n` columns over the first `lengthSamples` song samples.
    std::vector<std::optional<LevelBin>> columns(std::int64_t n, std::int64_t lengthSamples) const;
    // `n` columns over the song range [fromSample, toSample).
    std::vector<std::optional<LevelBin>> columns(std::int64_t n, std::int64_t fromSample,
                                                 std::int64_t toSample) const;

    std::int64_t heardEnd() const;
    void reset();

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t binFrames() const { return binFrames_; }
    std::int64_t maxBins() const { return maxBins_; }

  private:
    std::optional<LevelBin> aggregate(std::int64_t from, std::int64_t to) const;  // lock held

    const std::int64_t sampleRate_;
    const std::int64_t binFrames_;
    const std::int64_t maxBins_;
    mutable std::mutex lock_;
    // All guarded by lock_.
    std::vector<float> peak_;
    std::vector<double> sumSquares_;
    std::vector<std::int32_t> counts_;
    std::vector<bool> gap_;
    std::vector<std::uint32_t> pass_;
    std::uint32_t currentPass_ = 1;
    std::optional<std::int64_t> lastEnd_;
    std::int64_t heardEnd_ = 0;
};

}  // namespace Monitor
