/*
 * Turns raw samples into level bins and keeps the newest of them. The accumulator folds
 * interleaved blocks into a running peak and sum of squares, and hands a bin to its callback each
 * time enough frames are in. The history is a ring that overwrites its oldest bin once full and
 * copies bins out on request. The two share no state, and only the ring takes a lock.
 */
#include "Monitor/receive/LevelHistory.h"

#include <algorithm>
#include <cmath>

namespace Monitor {

LevelHistory::LevelHistory(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 1)), bins_(static_cast<std::size_t>(capacity_)) {}

void LevelHistory::append(const LevelBin& bin) {
    std::lock_guard<std::mutex> hold(lock_);
    bins_[static_cast<std::size_t>(next_)] = bin;
    next_ = (next_ + 1) % capacity_;
    count_ = std::min(capacity_, count_ + 1);
}

std::vector<LevelBin> LevelHistory::last(std::int64_t n) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto m = std::min(count_, std::max<std::int64_t>(n, 0));
    std::vector<LevelBin> out;
    out.reserve(static_cast<std::size_t>(m));
    for (std::int64_t k = 0; k < m; ++k) {
        // C++ keeps the sign in %, so the capacity is added before the second %. With capacity 4,
        // next_ 1 and m 3 the slots are 2, 3, 0.
        out.push_back(
            bins_[static_cast<std::size_t>(((next_ - m + k) % capacity_ + capacity_) % capacity_)]);
    }
    return out;
}

void LevelHistory::removeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    next_ = 0;
    count_ = 0;
}

void LevelAccumulator::add(const float* interleaved, std::int64_t frames, std::int64_t channels,
                           bool hadGap, const std::function<void(const LevelBin&)>& emit) {
    if (channels < 1 || frames <= 0) return;
    std::int64_t done = 0;
    while (done < frames) {
        const auto chunk = std::min(frames - done, binFrames_ - framesInBin_);
        // Set inside the loop because finishing a bin clears the flag: a block with a gap marks
        // each bin it touches.
        if (hadGap) gap_ = true;
        const float* x = interleaved + done * channels;
        for (std::int64_t i = 0; i < chunk * channels; ++i) {
            const float magnitude = std::fabs(x[i]);
            peak_ = magnitude > peak_ ? magnitude : peak_;
            sumSquares_ += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        }
        framesInBin_ += chunk;
        done += chunk;
        if (framesInBin_ == binFrames_) {
            const double rms = std::sqrt(sumSquares_ / static_cast<double>(binFrames_ * channels));
            emit(LevelBin{peak_, static_cast<float>(rms), gap_});
            framesInBin_ = 0;
            peak_ = 0;
            sumSquares_ = 0;
            gap_ = false;
        }
    }
}

}  // namespace Monitor
