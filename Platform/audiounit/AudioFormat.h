#pragma once

#include <optional>

#include "Platform/audiounit/AudioTypes.h"

namespace Platform {

enum class AudioCommonFormat { otherFormat, pcmFloat32, pcmFloat64, pcmInt16, pcmInt32 };

// A linear PCM stream format: rate, channels, sample type and layout.
struct AudioFormat {
    double sampleRate = 0;
    AUAudioChannelCount channelCount = 0;
    AudioCommonFormat commonFormat = AudioCommonFormat::otherFormat;
    bool interleaved = false;

    // The standard format: 32-bit float, non-interleaved. Absent for a rate that is not finite
    // and positive, or a channel count of 0.
    static std::optional<AudioFormat> standard(double sampleRate, AUAudioChannelCount channels);

    // A format of any sample type and layout, with the same checks as `standard`.
    static std::optional<AudioFormat> make(double sampleRate, AUAudioChannelCount channels,
                                           AudioCommonFormat commonFormat, bool interleaved);

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace Platform
