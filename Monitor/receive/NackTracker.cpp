#include "Monitor/receive/NackTracker.h"

#include <algorithm>
#include <cmath>

namespace Monitor {

void NackTracker::arrived(std::uint32_t sequence, bool retransmitted, double now) {
    if (!lastArrival_ || now > *lastArrival_) lastArrival_ = now;
    const auto found = missing_.find(sequence);
    if (found == missing_.end()) return;
    const auto entry = found->second;
    missing_.erase(found);
    if (!retransmitted || entry.attempts != 1 || !entry.lastRequest) return;
    const double sample = now - *entry.lastRequest;
    if (!(sample >= 0) || !std::isfinite(sample)) return;
    // Smoothed as TCP smooths its round trip (RFC 6298): an eighth of each new sample.
    if (!measured_) {
        roundTrip_ = sample;
        variation_ = sample / 2;
        measured_ = true;
        return;
    }
    variation_ = 0.75 * variation_ + 0.25 * std::fabs(*roundTrip_ - sample);
    roundTrip_ = 0.875 * *roundTrip_ + 0.125 * sample;
}

void NackTracker::seedRoundTrip(double seconds) {
    if (measured_ || !(seconds >= 0) || !std::isfinite(seconds)) return;
    roundTrip_ = seconds;
}

std::vector<std::uint32_t> NackTracker::requests(std::int64_t limit, double now,
                                                 const std::vector<std::uint32_t>& oldestFirst,
                                                 const TimeLeft& timeLeft) {
    std::vector<std::uint32_t> result;
    if (limit < 1) return result;
    const bool timed = config_.retryMarginSeconds.has_value();
    for (const auto sequence : oldestFirst) {
        const auto found = missing_.find(sequence);
        if (found == missing_.end()) continue;
        const auto left = timeLeft(sequence);
        if (!left) {
            missing_.erase(found);
            continue;
        }
        auto& entry = found->second;
        if (entry.attempts >= config_.maxAttempts || entry.abandoned) continue;
        if (timed) {
            if (entry.lastRequest && now - *entry.lastRequest < retryAfter(entry.attempts))
                continue;
            if (waitsForThePath(entry)) continue;
            // An answer that would come after the packet is played is not worth asking for,
            // now or later: the time left only shrinks while it plays.
            if (*left < roundTrip()) {
                entry.abandoned = true;
                continue;
            }
        }
        ++entry.attempts;
        entry.lastRequest = now;
        result.push_back(sequence);
        if (static_cast<std::int64_t>(result.size()) == limit) break;
    }
    return result;
}

bool NackTracker::waitsForThePath(const Entry& entry) const {
    return entry.lastRequest && (!lastArrival_ || *lastArrival_ <= *entry.lastRequest);
}

double NackTracker::retryAfter(std::int64_t attempts) const {
    const double margin = std::max(config_.retryMarginSeconds.value_or(0), 4 * variation_);
    const auto before = static_cast<double>(std::max<std::int64_t>(attempts - 1, 0));
    // With a round trip of 0.02, a margin of 0.01 and three attempts made, the wait is 0.03 * 2.25
    // = 0.0675 seconds.
    return (roundTrip() + margin) * std::pow(1.5, before);
}

std::optional<double> NackTracker::nextDue() const {
    if (!config_.retryMarginSeconds) return std::nullopt;
    std::optional<double> due;
    for (const auto& [sequence, entry] : missing_) {
        if (entry.attempts >= config_.maxAttempts || entry.abandoned || waitsForThePath(entry))
            continue;
        const double at = entry.lastRequest ? *entry.lastRequest + retryAfter(entry.attempts) : 0;
        if (!due || at < *due) due = at;
    }
    return due;
}

}  // namespace Monitor
