/*
 * Builds a peak and RMS picture of a song, stored by song position rather than by time of arrival.
 * Incoming blocks are split at bin edges and added to per-bin totals; a jump in position starts a
 * new pass, and a bin is cleared when a pass first reaches it. Both column queries map a range of
 * bins onto the wanted width and merge each share through one helper. The totals stay raw until
 * then, so bins can be combined exactly as their samples would be.
 */
#include "Monitor/receive/SongWaveform.h"

#include <algorithm>
#include <cmath>

namespace Monitor {

// There are 20 bins a second, so 48000 Hz gives 2400 frames a bin; rates under 20 get one frame,
// which avoids a division by zero later. The initialisers build on each other, so the members must
// stay declared in this order.
SongWaveform::SongWaveform(std::int64_t sampleRate, std::int64_t maxSeconds)
    : sampleRate_(std::max<std::int64_t>(sampleRate, 1)),
      binFrames_(sampleRate < 20 ? 1 : sampleRate_ / 20),
      maxBins_(std::max<std::int64_t>(maxSeconds, 0) * 20),
      peak_(static_cast<std::size_t>(maxBins_)),
      sumSquares_(static_cast<std::size_t>(maxBins_)),
      counts_(static_cast<std::size_t>(maxBins_)),
      gap_(static_cast<std::size_t>(maxBins_)),
      pass_(static_cast<std::size_t>(maxBins_)) {}

void SongWaveform::add(std::int64_t song, const float* samples, std::size_t sampleCount,
                       std::int64_t channels, std::int64_t offset, std::int64_t count,
                       bool hadGap) {
    if (offset < 0 || count <= 0 || channels <= 0) return;
    // Rejects a block whose stated range runs past its samples, before anything is changed.
    if (static_cast<std::uint64_t>(offset + count) * static_cast<std::uint64_t>(channels) >
        sampleCount)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    // Audio that continues where the last block ended stays in the same pass, so a bin split
    // across blocks keeps adding up. Any other position begins a new one.
    if (!lastEnd_ || song != *lastEnd_) ++currentPass_;
    lastEnd_ = song + count;
    std::int64_t frame = song < 0 ? -song : 0;  // frames before the song's start are skipped
    while (frame < count) {
        const auto t = song + frame;
        const auto b = t / binFrames_;
        if (b >= maxBins_) break;
        // Ends at the bin's edge or the block's. With 2400-frame bins, 480 frames from position
        // 2300 put 100 in bin 0 and 380 in bin 1.
        const auto chunk = std::min(binFrames_ * (b + 1) - t, count - frame);
        const auto bin = static_cast<std::size_t>(b);
        // Clearing on first touch keeps the older picture of passages this pass has not reached.
        if (pass_[bin] != currentPass_) {
            pass_[bin] = currentPass_;
            peak_[bin] = 0;
            sumSquares_[bin] = 0;
            counts_[bin] = 0;
            gap_[bin] = false;
        }
        const float* x = samples + (offset + frame) * channels;
        float peak = peak_[bin];
        double sum = sumSquares_[bin];
        for (std::int64_t i = 0; i < chunk * channels; ++i) {
            const float magnitude = std::fabs(x[i]);
            peak = magnitude > peak ? magnitude : peak;
            sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        }
        peak_[bin] = peak;
        sumSquares_[bin] = sum;
        counts_[bin] += static_cast<std::int32_t>(chunk * channels);
        if (hadGap) gap_[bin] = true;
        heardEnd_ = std::max(heardEnd_, t + chunk);
        frame += chunk;
    }
}

// Sums squares and sample counts before taking the root, so a partly filled bin weighs only by
// what it holds. An absent result means nothing was heard, which differs from heard silence with a
// peak of 0. The range must lie within the stored bins.
std::optional<LevelBin> SongWaveform::aggregate(std::int64_t from, std::int64_t to) const {
    float peak = 0;
    double squares = 0;
    std::int64_t samples = 0;
    bool gap = false, heard = false;
    for (auto b = from; b < to; ++b) {
        const auto bin = static_cast<std::size_t>(b);
        if (counts_[bin] <= 0) continue;
        heard = true;
        peak = std::max(peak, peak_[bin]);
        squares += sumSquares_[bin];
        samples += counts_[bin];
        gap = gap || gap_[bin];
    }
    if (!heard) return std::nullopt;
    return LevelBin{peak,
                    static_cast<float>(std::sqrt(
                        squares / static_cast<double>(std::max<std::int64_t>(samples, 1)))),
                    gap};
}

std::vector<std::optional<LevelBin>> SongWaveform::columns(std::int64_t n,
                                                           std::int64_t lengthSamples) const {
    if (n <= 0 || lengthSamples <= 0) return {};
    std::lock_guard<std::mutex> hold(lock_);
    // Rounded up so that a last, partial bin is still shown.
    const auto g = std::min((lengthSamples + binFrames_ - 1) / binFrames_, maxBins_);
    std::vector<std::optional<LevelBin>> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = g * i / n;
        // A column covers at least one bin, so a wide view repeats bins: 3 bins over 5 columns
        // show 0, 0, 1, 1, 2. Narrower, 10 bins over 4 columns split as 2, 3, 2, 3.
        const auto e = std::min(g, std::max(j + 1, g * (i + 1) / n));
        out[static_cast<std::size_t>(i)] = aggregate(j, e);
    }
    return out;
}

std::vector<std::optional<LevelBin>> SongWaveform::columns(std::int64_t n, std::int64_t fromSample,
                                                           std::int64_t toSample) const {
    if (n < 1 || fromSample >= toSample) return {};
    std::lock_guard<std::mutex> hold(lock_);
    const double start = static_cast<double>(std::max<std::int64_t>(fromSample, 0)) /
                         static_cast<double>(binFrames_);
    const double end =
        static_cast<double>(std::max<std::int64_t>(toSample, 0)) / static_cast<double>(binFrames_);
    std::vector<std::optional<LevelBin>> out(static_cast<std::size_t>(n));
    // A range wholly before the song's start still returns n columns, all absent.
    if (end <= start) return out;
    const double span = end - start;
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::int64_t>(
            std::floor(static_cast<double>(i) * span / static_cast<double>(n) + start));
        // Columns past the stored length stay absent.
        if (j >= maxBins_) break;
        const auto e = std::min(
            maxBins_,
            std::max(static_cast<std::int64_t>(std::floor(
                         static_cast<double>(i + 1) * span / static_cast<double>(n) + start)),
                     j + 1));
        out[static_cast<std::size_t>(i)] = aggregate(j, e);
    }
    return out;
}

std::int64_t SongWaveform::heardEnd() const {
    std::lock_guard<std::mutex> hold(lock_);
    return heardEnd_;
}

void SongWaveform::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    std::fill(counts_.begin(), counts_.end(), 0);
    std::fill(peak_.begin(), peak_.end(), 0.0f);
    std::fill(sumSquares_.begin(), sumSquares_.end(), 0.0);
    std::fill(gap_.begin(), gap_.end(), false);
    std::fill(pass_.begin(), pass_.end(), 0u);
    // Bins are back at pass 0, and with lastEnd_ empty the next add moves on to pass 2, so no bin
    // can match it by accident.
    currentPass_ = 1;
    lastEnd_.reset();
    heardEnd_ = 0;
}

}  // namespace Monitor
