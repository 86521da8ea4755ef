#include "Monitor/audio/RenderCadence.h"

#include <algorithm>

namespace Monitor {

RenderCadence::RenderCadence(std::uint64_t written, std::uint32_t sampleRate, Time now)
    : seen_(written),
      seenAt_(now),
      stepStartedAt_(now),
      lastLook_(now),
      rate_(sampleRate > 0 ? sampleRate : 48000) {}

RenderCadence::Duration RenderCadence::framesToDuration(std::uint64_t frames) const {
    return Duration(static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate_));
}

std::optional<std::uint64_t> RenderCadence::cycleFrames() const {
    if (stepCount_ == 0) return std::nullopt;
    return cycleFrames_;
}

void RenderCadence::saw(std::uint64_t written, Time now) {
    if (written == seen_) {
        lastLook_ = now;
        if (next_ && now >= *next_ + margin) late_ = true;
        if (probeAt_ && now >= *probeAt_) probeAt_.reset();  // the cycle has not shrunk
        return;
    }
    if (written < seen_) {
        // A new ring position from nowhere: start over.
        *this = RenderCadence(written, static_cast<std::uint32_t>(rate_), now);
        return;
    }
    const auto step = written - seen_;
    if (stepCount_ > 0 && now - stepStartedAt_ < mergeWindow) {
        // A host block published in pieces (split at its events): one cycle still.
        steps_[(stepIndex_ + stepHistory - 1) % stepHistory] += step;
        cycleFrames_ = *std::min_element(steps_, steps_ + stepCount_);
        cycle_ = framesToDuration(cycleFrames_);
        seen_ = written;
        seenAt_ = lastLook_ = now;
        return;
    }
    steps_[stepIndex_] = step;
    stepStartedAt_ = now;
    stepIndex_ = (stepIndex_ + 1) % stepHistory;
    stepCount_ = std::min(stepCount_ + 1, stepHistory);
    cycleFrames_ = *std::min_element(steps_, steps_ + stepCount_);
    cycle_ = framesToDuration(cycleFrames_);
    const auto cycle = cycle_;

    // When it was really published: within the last poll while polling for a late one; at
    // the predicted time (a little earlier each cycle, to find out) when seen at the first
    // wake after it; else as early as it can have been (the next wake may then come early
    // and poll for the truth, rather than come late for ever).
    Time at = std::max(lastLook_, now - cycle);
    if (late_) {
        at = now - pollInterval / 2;
    } else if (next_) {
        // Slept through the cycles a packet needed: the last of them was due here.
        const auto cycles = std::max<std::uint64_t>((step + cycleFrames_ / 2) / cycleFrames_, 1);
        const auto expected = *next_ + (cycles - 1) * cycle;
        if (expected <= now && now - expected <= margin + pollInterval) at = expected - creep;
    }
    seen_ = written;
    seenAt_ = lastLook_ = now;
    next_ = at + cycle;
    late_ = false;
    // Now and then a look halfway through the cycle: a host whose cycle has shrunk would
    // otherwise be seen only at the old cycle's end, a whole old cycle each time.
    probeAt_.reset();
    if (--probeCountdown_ <= 0) {
        probeCountdown_ = probeEvery;
        probeAt_ = at + cycle / 2;
    }
}

RenderCadence::Duration RenderCadence::wait(std::uint64_t wanted, Time now) const {
    if (stepCount_ == 0 || !next_) return pollUnknown;
    if (late_ || now >= *next_ + margin) {
        // Late: poll, more slowly the longer the host has rendered nothing.
        const auto silent = now - seenAt_;
        if (silent <= 2 * cycle_) return pollInterval;
        return std::clamp<Duration>(silent / 8, pollInterval, idleInterval);
    }
    const auto needed = wanted > seen_ ? wanted - seen_ : 0;
    const auto cycles = std::max<std::uint64_t>((needed + cycleFrames_ - 1) / cycleFrames_, 1);
    auto due = *next_ + static_cast<std::int64_t>(cycles - 1) * cycle_ + margin;
    if (probeAt_ && *probeAt_ > now) due = std::min(due, *probeAt_);
    return std::clamp<Duration>(due - now, minimumSleep, longestSleep);
}

}  // namespace Monitor
