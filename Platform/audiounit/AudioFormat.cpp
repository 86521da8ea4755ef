/*
 * Builds stream formats from checked values, with the standard format being one fixed choice of
 * sample type and layout.
 */
#include "Platform/audiounit/AudioFormat.h"

#include <cmath>

namespace Platform {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, AUAudioChannelCount channels) {
    return make(sampleRate, channels, AudioCommonFormat::pcmFloat32, false);
}

std::optional<AudioFormat> AudioFormat::make(double sampleRate, AUAudioChannelCount channels,
                                             AudioCommonFormat commonFormat, bool interleaved) {
    // The finiteness test is needed because NaN and positive infinity both pass the comparison
    // with 0.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0) {
        return std::nullopt;
    }
    return AudioFormat{sampleRate, channels, commonFormat, interleaved};
}

}  // namespace Platform
