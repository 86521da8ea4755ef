#include "Monitor/control/OverviewBuilder.h"

#include <algorithm>
#include <cmath>

#include "Monitor/control/Overview.h"
#include "Platform/foundation/Precondition.h"

namespace Monitor {

OverviewBuilder::OverviewBuilder(double sampleRate, double binSeconds) {
    const double product = std::round(sampleRate * binSeconds);  // halves away from zero
    Platform::precondition(std::isfinite(product) && std::fabs(product) < 9.2e18,
                           "OverviewBuilder: sample rate × bin length must fit 64 bits");
    binFrames_ = product < 2 ? 1 : static_cast<std::int64_t>(product);
}

void OverviewBuilder::add(std::span<const float* const> channels, std::int64_t frames) {
    if (channels.empty() || frames <= 0) return;
    std::int64_t index = 0;
    while (index < frames) {
        const std::int64_t take = std::min(frames - index, binFrames_ - framesInBin_);
        // Locals keep the loop in registers; the order of the additions is the plain one.
        float peak = peak_;
        double sum = sumSquares_;
        for (const float* channel : channels) {
            const float* x = channel + index;
            for (std::int64_t i = 0; i < take; ++i) {
                const float magnitude = std::fabs(x[i]);
                // The same as `if (peak <= magnitude) peak = magnitude`, NaN included, without a
                // branch: the processor's max instruction takes this exact form.
                peak = magnitude > peak ? magnitude : peak;
                const auto wide = static_cast<double>(x[i]);
                sum += wide * wide;
            }
        }
        peak_ = peak;
        sumSquares_ = sum;
        count_ += static_cast<std::int64_t>(channels.size()) * take;
        framesInBin_ += take;
        if (framesInBin_ == binFrames_) closeBin();
        index += take;
    }
}

void OverviewBuilder::finish() {
    if (framesInBin_ > 0) closeBin();
}

void OverviewBuilder::closeBin() {
    if (peaks_.size() < Overview::maxBins) {
        const float p = std::round(std::min(peak_, 1.0f) * 255.0f);
        const double level =
            count_ == 0 ? 0.0 : std::sqrt(sumSquares_ / static_cast<double>(count_));
        // A NaN sample makes the sum NaN; its byte is 0 rather than an undefined conversion.
        const double r = std::isnan(level) ? 0.0 : std::round(std::min(level, 1.0) * 255.0);
        peaks_.push_back(static_cast<std::uint8_t>(std::min(p, 255.0f)));
        rms_.push_back(static_cast<std::uint8_t>(std::min(r, 255.0)));
    }
    framesInBin_ = 0;
    peak_ = 0;
    sumSquares_ = 0;
    count_ = 0;
}

}  // namespace Monitor
