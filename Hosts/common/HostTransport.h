#pragma once

#include <cstdint>
#include <optional>

namespace KaldroHosts {

// What one `time:Position` (or a JACK transport reading) says; each field may be missing.
struct Position {
    std::optional<double> frame{};  // the song's sample position
    std::optional<double> speed{};  // 0 stopped, 1 rolling
    std::optional<double> bar{};    // counted from 0
    std::optional<double> barBeat{};
    std::optional<double> beatsPerBar{};
    std::optional<std::int64_t> beatUnit{};
    std::optional<double> beatsPerMinute{};
};

// The transport as a plug-in host reports it by events: the last position heard, moved on by
// the frames rendered since while rolling. Answers the audio unit's transport-state and
// musical-context queries. Until a position arrives it answers as a host without transport:
// nothing valid. Render thread only; allocates nothing.
class HostTransport {
  public:
    explicit HostTransport(double sampleRate) : sampleRate_(sampleRate) {}

    void apply(const Position& position);
    // The host no longer tells tempo, metre or bars (a JACK timebase master left).
    void forgetMusical();
    // `frames` were rendered at the current position.
    void advance(std::uint32_t frames);
    bool known() const { return known_; }

    // The unit's queries, with the same out-parameters (any may be null).
    bool transportState(std::uint32_t* flags, double* samplePosition, double* cycleStartBeat,
                        double* cycleEndBeat);
    bool musicalContext(double* tempo, double* numerator, std::int64_t* denominator,
                        double* beatPosition, std::int64_t* sampleOffsetToNextBeat,
                        double* measureDownbeat) const;

  private:
    double beatsPerBar() const { return beatsPerBar_ > 0 ? beatsPerBar_ : 4; }

    double sampleRate_;
    bool known_ = false;
    bool changed_ = false;  // since the last transport query: started, stopped or moved
    double frame_ = 0;
    double speed_ = 0;
    std::optional<double> tempo_;
    double beatsPerBar_ = 0;      // 0: not told
    std::int64_t beatUnit_ = 0;   // 0: not told
    std::optional<double> beat_;  // beats since the song's start, when bars were told
};

}  // namespace KaldroHosts
