/*
 * Keeps a running estimate of the host's song position and answers the unit's queries from it. A
 * report through `apply` overrides the estimate field by field, `advance` carries frame and beat
 * on between reports, and the two queries read the result. Reading the transport state also clears
 * the change mark, so a change is told once.
 */
#include "HostTransport.h"

#include <cmath>

#include "Platform/audiounit/AudioTypes.h"

namespace KaldroHosts {

void HostTransport::apply(const Position& position) {
    const double speed = position.speed.value_or(speed_);
    const double frame =
        position.frame && std::isfinite(*position.frame) ? *position.frame : frame_;
    // Compared with the frame `advance` arrived at, so steady rolling is no change: from 1000,
    // after 512 frames at speed 1, a report of 1512 leaves the mark alone and 1600 sets it.
    if (!known_ || (speed != 0) != (speed_ != 0) || frame != frame_) changed_ = true;
    known_ = true;
    speed_ = std::isfinite(speed) ? speed : 0;
    frame_ = frame;
    if (position.beatsPerMinute && *position.beatsPerMinute > 0 &&
        std::isfinite(*position.beatsPerMinute)) {
        tempo_ = *position.beatsPerMinute;
    }
    if (position.beatsPerBar && *position.beatsPerBar > 0 && *position.beatsPerBar < 1000) {
        beatsPerBar_ = *position.beatsPerBar;
    }
    if (position.beatUnit && *position.beatUnit > 0) beatUnit_ = *position.beatUnit;
    if (position.bar && std::isfinite(*position.bar)) {
        const double inBar =
            position.barBeat && std::isfinite(*position.barBeat) ? *position.barBeat : 0;
        // Needs the metre stored above, or takes 4 if none was told: bar 2 in 4 plus 1.5 beats
        // gives 9.5.
        beat_ = *position.bar * beatsPerBar() + inBar;
    }
}

void HostTransport::forgetMusical() {
    tempo_.reset();
    beatsPerBar_ = 0;
    beatUnit_ = 0;
    beat_.reset();
}

void HostTransport::advance(std::uint32_t frames) {
    if (!known_ || speed_ == 0) return;
    const double moved = static_cast<double>(frames) * speed_;
    frame_ += moved;
    // 24000 frames at 48 kHz and 120 beats per minute add one beat.
    if (beat_ && tempo_ && sampleRate_ > 0) *beat_ += moved * *tempo_ / (60 * sampleRate_);
}

bool HostTransport::transportState(std::uint32_t* flags, double* samplePosition,
                                   double* cycleStartBeat, double* cycleEndBeat) {
    if (!known_) return false;
    if (flags) {
        *flags = (speed_ != 0 ? Platform::AUHostTransportStateMoving : 0u) |
                 (changed_ ? Platform::AUHostTransportStateChanged : 0u);
    }
    changed_ = false;
    if (samplePosition) *samplePosition = frame_;
    // Hosts send no loop range in a position.
    if (cycleStartBeat) *cycleStartBeat = 0;
    if (cycleEndBeat) *cycleEndBeat = 0;
    return true;
}

bool HostTransport::musicalContext(double* tempo, double* numerator, std::int64_t* denominator,
                                   double* beatPosition, std::int64_t* sampleOffsetToNextBeat,
                                   double* measureDownbeat) const {
    if (!known_ || !tempo_) return false;
    if (tempo) *tempo = *tempo_;
    if (numerator) *numerator = beatsPerBar_;
    if (denominator) *denominator = beatUnit_;
    const double beat = beat_.value_or(0);
    if (beatPosition) *beatPosition = beat;
    if (measureDownbeat) *measureDownbeat = std::floor(beat / beatsPerBar()) * beatsPerBar();
    if (sampleOffsetToNextBeat) {
        // Exactly on a beat this is 0, not 1. At beat 9.5, 120 per minute and 48 kHz, the offset
        // is 12000 samples.
        const double toNext = std::ceil(beat) - beat;
        *sampleOffsetToNextBeat =
            static_cast<std::int64_t>(std::llround(toNext * 60 * sampleRate_ / *tempo_));
    }
    return true;
}

}  // namespace KaldroHosts
