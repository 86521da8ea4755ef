/*
 * Turns each receiver report into a verdict: a failed receiver is restarted until its retries run
 * out, and silence beyond the patience ends the session. The only state carried between calls is
 * the failure count.
 */
#include "StreamWatch.h"

namespace KaldroListen {

namespace {

std::string wholeSeconds(double value) {
    return std::to_string(static_cast<long long>(value));
}

}  // namespace

StreamWatch::Verdict StreamWatch::observe(const Monitor::AudioReceiver::State& state,
                                          const Monitor::AudioReceiver::Stats& stats,
                                          double secondsSinceStart, std::uint16_t udpPort) {
    if (stats.packetsReceived > 0) failures_ = 0;
    if (state.kind == Monitor::AudioReceiver::State::Case::failed) {
        // A refusal (the plug-in moved to another port) or a passing network error: try again
        // a few times before giving up.
        if (++failures_ > maxRestarts) {
            // Failures 1, 2 and 3 without a packet between them restart; the fourth ends.
            return {Verdict::Kind::end, exitNetwork,
                    "the audio stream failed (" + state.message + ")"};
        }
        return {Verdict::Kind::restart, 0, {}};
    }
    if (stats.secondsSinceLastPacket && *stats.secondsSinceLastPacket > patience_) {
        return {Verdict::Kind::end, exitStreamStopped,
                "the audio stream stopped: nothing for " + wholeSeconds(patience_) + " s"};
    }
    // Before the first packet there is no packet age, so time since the start counts: a patience
    // of 5 ends this after 10 s.
    if (!stats.secondsSinceLastPacket && secondsSinceStart > 2 * patience_) {
        return {Verdict::Kind::end, exitStreamStopped,
                "no audio arrived in " + wholeSeconds(2 * patience_) + " s: is UDP to port " +
                    std::to_string(udpPort) + " blocked?"};
    }
    return {};
}

}  // namespace KaldroListen
