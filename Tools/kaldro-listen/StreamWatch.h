#pragma once

#include <cstdint>
#include <string>

#include "Monitor/receive/AudioReceiver.h"

namespace KaldroListen {

// Decides, from each report of the audio receiver, whether the stream goes on, the receiver
// is made again, or the session ends and why. Time comes in as seconds since the receiver
// started, so the decisions are the same on any clock.
class StreamWatch {
  public:
    struct Verdict {
        enum class Kind { keepGoing, restart, end };
        Kind kind = Kind::keepGoing;
        int exitCode = 0;  // for `end`
        std::string line;  // for `end`: one line for the user
        friend bool operator==(const Verdict&, const Verdict&) = default;
    };

    static constexpr int maxRestarts = 3;
    static constexpr int exitNetwork = 1;
    static constexpr int exitStreamStopped = 5;

    // How long without audio, once it flowed, before giving up (twice as long for the first
    // audio).
    explicit StreamWatch(double patienceSeconds) : patience_(patienceSeconds) {}

    // A new stream was announced: its failures count afresh.
    void streamChanged() { failures_ = 0; }

    Verdict observe(const Monitor::AudioReceiver::State& state,
                    const Monitor::AudioReceiver::Stats& stats, double secondsSinceStart,
                    std::uint16_t udpPort);

  private:
    double patience_;
    int failures_ = 0;  // receiver failures since audio last arrived
};

}  // namespace KaldroListen
