#include "Monitor/receive/DriftControl.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Monitor {

DriftControl::DriftControl(Config config, double sampleRate)
    : config_(config), sampleRate_(sampleRate > 0 ? sampleRate : 48000) {}

void DriftControl::reset() {
    *this = DriftControl(config_, sampleRate_);
}

void DriftControl::observe(double seconds, double bufferedFrames) {
    if (!std::isfinite(seconds) || !std::isfinite(bufferedFrames)) return;
    if (!startedAt_) startedAt_ = seconds;
    if (seconds - *startedAt_ < config_.settleDelaySeconds) return;
    if (!setpoint_) {
        settleSum_ += bufferedFrames;
        ++settleCount_;
        if (seconds - *startedAt_ >= config_.settleDelaySeconds + config_.settleSeconds) {
            setpoint_ = settleSum_ / static_cast<double>(settleCount_);
            lastAt_ = seconds;
        }
        return;
    }
    const double dt = std::clamp(seconds - *lastAt_, 0.0, 1.0);
    lastAt_ = seconds;
    if (dt <= 0) return;
    // The error, smoothed over the packets' and periods' steps, in frames.
    const double error = bufferedFrames - *setpoint_;
    smoothed_ += (error - smoothed_) * std::min(1.0, dt / config_.smoothingSeconds);
    // The fill grows by rate × (drift − correction) frames a second; with the correction
    // = kp·e + ki·∫e (e in seconds of audio), e'' + kp·e' + ki·e = 0: critically damped at
    // ω = 2π / loopSeconds with kp = 2ω·0.7, ki = ω².
    const double omega = 2 * std::numbers::pi / config_.loopSeconds;
    const double kp = 1.4 * omega, ki = omega * omega;
    const double e = smoothed_ / sampleRate_;
    const double limit = config_.maxPpm / 1e6;
    integral_ = std::clamp(integral_ + ki * e * dt, -limit, limit);
    correction_ = std::clamp(integral_ + kp * e, -limit, limit);
    // Once clocks are known to differ, they keep differing: resampling stays on until a
    // new start, so that a small drift does not switch it on and off (each switch a seam).
    if (std::fabs(integral_) * 1e6 > config_.engagePpm) resampling_ = true;
}

double DriftControl::ratio() const {
    return resampling_ ? 1 + correction_ : 1.0;
}

}  // namespace Monitor
