#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Monitor/control/LevelBin.h"

namespace Monitor {

// The last `capacity` level bins of what is being heard, for a scrolling meter. Written on the
// receiver's queue, read from the UI thread; every operation holds the lock.
class LevelHistory {
  public:
    explicit LevelHistory(std::int64_t capacity);

    void append(const LevelBin& bin);
    // The newest min(n, stored) bins, oldest first.
    std::vector<LevelBin> last(std::int64_t n) const;
    void removeAll();
    std::int64_t capacity() const { return capacity_; }

  private:
    const std::int64_t capacity_;
    mutable std::mutex lock_;
    std::vector<LevelBin> bins_;  // guarded by lock_
    std::int64_t next_ = 0;       // guarded by lock_
    std::int64_t count_ = 0;      // guarded by lock_
};

// Builds level bins of `binFrames` frames from pulled blocks; a bin can span several blocks.
// A plain value owned by its writer.
class LevelAccumulator {
  public:
    explicit LevelAccumulator(std::int64_t binFrames) : binFrames_(binFrames < 1 ? 1 : binFrames) {}

    // Adds `frames` interleaved frames of `channels` ≥ 1 channels; `hadGap`: the pull that
    // produced them had gap frames. Calls `emit` for every bin completed.
    void add(const float* interleaved, std::int64_t frames, std::int64_t channels, bool hadGap,
             const std::function<void(const LevelBin&)>& emit);

    std::int64_t binFrames() const { return binFrames_; }

  private:
    std::int64_t binFrames_;
    std::int64_t framesInBin_ = 0;
    float peak_ = 0;
    double sumSquares_ = 0;
    bool gap_ = false;
};

}  // namespace Monitor
