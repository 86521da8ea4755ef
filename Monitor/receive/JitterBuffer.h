#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "Monitor/audio/AudioPacket.h"
#include "Monitor/receive/NackTracker.h"

namespace Monitor {

// Between the network and the playback clock on the receiving side: packets go in as they
// arrive, in any order; fixed-size blocks come out on the playback timer.
//
// It orders packets by sample position, waits until `targetLatencyFrames` are buffered before
// playing, fills what is missing with silence (a gap when later audio has arrived, waiting when
// nothing has), skips ahead when more than `maxLatencyFrames` are buffered, trims gently when
// it stayed too full for a whole window, crossfades across every such jump, tracks missing
// sequence numbers for retransmission requests (through its `NackTracker`), and starts over
// when the stream changes.
// A plain value: its owner serialises every call.
class JitterBuffer {
  public:
    enum class State { buffering, playing };
    enum class InsertResult { accepted, duplicate, late, restarted };

    struct PullReport {
        std::int64_t gapFrames = 0;
        std::int64_t waitingFrames = 0;
        std::int64_t skippedFrames = 0;
        std::int64_t trimmedFrames = 0;
        friend bool operator==(const PullReport&, const PullReport&) = default;
    };
    struct Pulled {
        std::vector<float> samples;  // frames × channels, interleaved
        PullReport report;
    };
    // A hole played as silence: [start, end).
    struct Gap {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        friend bool operator==(const Gap&, const Gap&) = default;
    };

    static constexpr std::size_t maxGapRecords = 1000;

    // Every figure it runs by, in frames.
    struct Config {
        std::int64_t targetLatencyFrames = 1;          // must be positive
        std::optional<std::int64_t> maxLatencyFrames;  // absent: 4 × target
        NackTracker::Config nack;
        std::optional<std::int64_t> trimSlackFrames;  // absent: never trims
        std::int64_t trimWindowFrames = 1;
        std::int64_t crossfadeFrames = 0;

        // Milliseconds become frames, rounded half away from zero.
        static Config fromMilliseconds(double targetLatencyMs, double sampleRate,
                                       double maxLatencyMs, std::int64_t maxNackAttempts,
                                       std::optional<double> trimSlackMs, double trimWindowMs,
                                       double crossfadeMs);
    };

    static JitterBuffer fromMilliseconds(double targetLatencyMs, double sampleRate,
                                         double maxLatencyMs, std::int64_t maxNackAttempts,
                                         std::optional<double> trimSlackMs, double trimWindowMs,
                                         double crossfadeMs) {
        return JitterBuffer(Config::fromMilliseconds(targetLatencyMs, sampleRate, maxLatencyMs,
                                                     maxNackAttempts, trimSlackMs, trimWindowMs,
                                                     crossfadeMs));
    }

    explicit JitterBuffer(const Config& config);

    InsertResult insert(AudioPacket packet);
    Pulled pull(std::int64_t frames);
    // The missing sequence numbers to request now, oldest first, at most `limit`. `now` (in
    // seconds) matters to a timed tracker only.
    std::vector<std::uint32_t> nackRequests(std::int64_t limit, double now = 0);
    // A packet that arrived again, answering a request: it times the round trip. Call before
    // `insert`, with the time it came.
    void noteArrival(const AudioPacket& packet, double now);
    NackTracker& nacks() { return nacks_; }
    const NackTracker& nacks() const { return nacks_; }
    std::int64_t bufferedFrames() const;
    void reset();
    // Before the first pull since playing began: play from `position` instead, dropping what
    // lies before it, or starting with silence until the first packet (not counted as a gap).
    // False, changing nothing, when not playing or already pulled.
    bool placeStart(std::uint64_t position);
    // The next pull first skips up to `frames` ahead (crossfaded, counted as trimmed), as far
    // as that leaves it whole: the output lost that much time, and the latency stays.
    void dropAhead(std::int64_t frames);

    State state() const { return state_; }
    std::optional<std::uint32_t> streamID() const { return streamID_; }
    std::optional<std::uint32_t> sampleRate() const { return sampleRate_; }
    std::optional<std::int64_t> channels() const { return channels_; }
    std::optional<std::uint64_t> readPosition() const { return readPosition_; }
    const std::deque<Gap>& gaps() const { return gaps_; }
    // Sequence numbers known to be missing, with the requests made for each.
    std::map<std::uint32_t, std::int64_t> missing() const;

    std::int64_t targetLatencyFrames() const { return targetLatencyFrames_; }
    std::int64_t maxLatencyFrames() const { return maxLatencyFrames_; }
    std::int64_t maxNackAttempts() const { return nacks_.config().maxAttempts; }
    std::optional<std::int64_t> trimSlackFrames() const { return trimSlackFrames_; }
    std::int64_t trimWindowFrames() const { return trimWindowFrames_; }
    std::int64_t crossfadeFrames() const { return crossfadeFrames_; }

  private:
    static constexpr std::int64_t noMinimum = std::numeric_limits<std::int64_t>::max();

    // Renders `frames` frames from `position` into `out` (zeroed, interleaved) and `filled`.
    void render(std::uint64_t position, std::int64_t frames, std::int64_t outChannels,
                std::vector<float>& out, std::vector<bool>& filled) const;
    std::optional<std::uint64_t> maxEnd() const;
    void recordGap(std::uint64_t start, std::uint64_t end);
    void updateTrimWindow(std::int64_t ahead, std::int64_t pulled);
    void removePacketsEndingBy(std::uint64_t position);
    bool holdsSequence(std::uint32_t sequence) const;

    std::int64_t targetLatencyFrames_;
    std::int64_t maxLatencyFrames_;
    std::optional<std::int64_t> trimSlackFrames_;
    std::int64_t trimWindowFrames_;
    std::int64_t crossfadeFrames_;

    State state_ = State::buffering;
    std::optional<std::uint32_t> streamID_;
    std::optional<std::uint32_t> sampleRate_;
    std::optional<std::int64_t> channels_;
    std::optional<std::uint64_t> readPosition_;
    std::optional<std::uint64_t> playedUpTo_;
    bool pulledSincePlaying_ = false;
    std::optional<std::uint64_t> leadInUntil_;  // silence before the first packet of a start
    std::deque<Gap> gaps_;
    std::map<std::uint64_t, AudioPacket> packets_;
    std::optional<std::uint32_t> highestSequence_;
    std::uint64_t highestPacketPosition_ = 0;
    std::int64_t framesPerPacket_ = 128;
    NackTracker nacks_;
    std::int64_t trimWindowPulled_ = 0;
    std::int64_t trimWindowMinAhead_ = noMinimum;
    std::int64_t pendingTrim_ = 0;
    std::int64_t pendingDrop_ = 0;
};

}  // namespace Monitor
