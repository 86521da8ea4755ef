#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace Monitor {

// Which lost packets to ask the sender for again, and when: the missing sequence numbers, the
// requests made for each, and the round trip those requests take. A plain value; its owner
// serialises every call and supplies the time (seconds on a monotonic clock).
//
// Untimed (no `retryMarginSeconds`), every `requests` call asks once more for each missing
// packet, up to `maxAttempts`: an owner on a fixed tick. Timed, a packet is asked for at once
// and again each smoothed round trip plus the margin, as long as an answer can still arrive
// before the packet is played, up to `maxAttempts` as a safety cap. A retry waits while
// nothing at all has arrived since the last request: in a burst of loss the answer would be
// lost too, and the first packet after the burst sends it at once.
class NackTracker {
  public:
    struct Config {
        std::int64_t maxAttempts = 2;
        std::optional<double> retryMarginSeconds;
        // The round trip assumed before anything has measured it.
        double initialRoundTripSeconds = 0.02;
        friend bool operator==(const Config&, const Config&) = default;
    };

    struct Entry {
        std::int64_t attempts = 0;
        std::optional<double> lastRequest;
        bool abandoned = false;  // timed: an answer could no longer come before it is played
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // How long until the packet with this sequence is played: absent when it no longer can be
    // (it is forgotten), infinity when nobody knows yet.
    using TimeLeft = std::function<std::optional<double>(std::uint32_t sequence)>;

    static constexpr double unknownTimeLeft = std::numeric_limits<double>::infinity();

    NackTracker() = default;
    explicit NackTracker(Config config) : config_(config) {}

    // A gap was seen; a sequence already known keeps its requests.
    void add(std::uint32_t sequence) { missing_.try_emplace(sequence); }
    // The packet came. A retransmission answering the only request made for it times the
    // round trip (with several requests out, which one it answers is unknown).
    void arrived(std::uint32_t sequence, bool retransmitted, double now);
    // It will never be needed (it came too late, or its stream ended).
    void forget(std::uint32_t sequence) { missing_.erase(sequence); }
    void clear() { missing_.clear(); }

    // A round trip measured elsewhere (a ping on the control connection): the estimate until
    // an answered request measures one.
    void seedRoundTrip(double seconds);

    // The sequences to ask for now, at most `limit`, in the order of `oldestFirst`.
    std::vector<std::uint32_t> requests(std::int64_t limit, double now,
                                        const std::vector<std::uint32_t>& oldestFirst,
                                        const TimeLeft& timeLeft);
    // When a timed tracker next has a request to make (absent: none pending).
    std::optional<double> nextDue() const;

    // The smoothed round trip, the margin added before a retry.
    double roundTrip() const { return roundTrip_.value_or(config_.initialRoundTripSeconds); }
    bool measured() const { return measured_; }
    const std::map<std::uint32_t, Entry>& missing() const { return missing_; }
    const Config& config() const { return config_; }

  private:
    // After the request numbered `attempts`: a round trip and the margin (at least four times
    // the round trip's variation), half as long again for every request before, so that a
    // round trip that has grown shows up in the answers instead of drowning in retries.
    double retryAfter(std::int64_t attempts) const;
    // Nothing has come since this entry was last asked for: the path looks down.
    bool waitsForThePath(const Entry& entry) const;

    Config config_;
    std::map<std::uint32_t, Entry> missing_;
    std::optional<double> roundTrip_;
    std::optional<double> lastArrival_;  // of any packet
    double variation_ = 0;
    bool measured_ = false;
};

}  // namespace Monitor
