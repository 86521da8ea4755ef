#pragma once

#include <cstdint>
#include <optional>

namespace Monitor {

// How much faster the sender's clock runs than the output's, from how full the receiver's
// buffers stay: a second-order loop (a proportional and an integral term on the low-passed
// fill error, as a delay-locked loop) whose integral is the rate estimate. It says how many
// input frames each output frame should take; exactly 1 (play the stream as it is, bit for
// bit) while the estimate stays inside a dead band, as when both ends share one clock, and
// resampling from the first time it leaves it until the stream starts over.
// A plain value; its owner serialises every call and supplies the time in seconds.
class DriftControl {
  public:
    struct Config {
        double settleDelaySeconds = 3;  // after a start, the fill settles this long…
        double settleSeconds = 5;       // …then its mean over this becomes the setpoint
        double smoothingSeconds = 10;   // low-pass of the fill error
        // The loop's natural period: slow, so that the fill's noise (a packet, a period) moves
        // the estimate by far less than the dead band.
        double loopSeconds = 300;
        double engagePpm = 40;  // resampling starts above this estimate, until a new start
        double maxPpm = 500;    // the correction never exceeds this
        friend bool operator==(const Config&, const Config&) = default;
    };

    DriftControl(Config config, double sampleRate);

    // The frames buffered ahead of the output (jitter buffer and ring) at `seconds`.
    void observe(double seconds, double bufferedFrames);
    // Starts over (a new stream, or a return to buffering).
    void reset();

    // Input frames per output frame: 1 + the correction, or exactly 1 when not resampling.
    double ratio() const;
    bool resampling() const { return resampling_; }
    // The sender's rate against the output's, in parts per million (positive: faster).
    double estimatePpm() const { return integral_ * 1e6; }
    // The fill the loop holds, once settled.
    std::optional<double> setpoint() const { return setpoint_; }
    // How far above the setpoint the fill runs, low-passed, in frames: how far the latency
    // has strayed from where it settled.
    double offsetFrames() const { return smoothed_; }

  private:
    Config config_;
    double sampleRate_;
    std::optional<double> startedAt_, lastAt_, setpoint_;
    double settleSum_ = 0;
    std::int64_t settleCount_ = 0;
    double smoothed_ = 0;    // frames above the setpoint
    double integral_ = 0;    // the rate estimate, as a fraction
    double correction_ = 0;  // the fraction applied
    bool resampling_ = false;
};

}  // namespace Monitor
