#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Monitor {

// Turns streamed audio into an overview's peak and RMS bytes, one byte each per bin of
// `binFrames` frames. `add` allocates nothing but the byte appended when a bin closes.
class OverviewBuilder {
  public:
    // binFrames = sampleRate × binSeconds rounded half away from zero, at least 1. The
    // product must be finite and fit a signed 64-bit integer.
    OverviewBuilder(double sampleRate, double binSeconds);

    // `channels` holds per-channel sample arrays, each at least `frames` long.
    void add(std::span<const float* const> channels, std::int64_t frames);
    // Closes a partly filled bin, if any.
    void finish();

    std::int64_t binFrames() const { return binFrames_; }
    const std::vector<std::uint8_t>& peaks() const { return peaks_; }
    const std::vector<std::uint8_t>& rms() const { return rms_; }

  private:
    void closeBin();

    std::int64_t binFrames_;
    std::int64_t framesInBin_ = 0;
    float peak_ = 0;
    double sumSquares_ = 0;
    std::int64_t count_ = 0;
    std::vector<std::uint8_t> peaks_;
    std::vector<std::uint8_t> rms_;
};

}  // namespace Monitor
