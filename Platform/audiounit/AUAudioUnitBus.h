#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include <tl/expected.hpp>

#include "Platform/audiounit/AudioFormat.h"
#include "Platform/foundation/Error.h"

namespace Platform {

// One input or output bus of an audio unit and its stream format. Configured by the unit and
// by the host on a non-real-time thread.
class AUAudioUnitBus {
  public:
    // Fails with formatNotSupported for a format that is not linear PCM.
    static tl::expected<std::shared_ptr<AUAudioUnitBus>, Error> make(const AudioFormat& format);

    const AudioFormat& format() const { return format_; }

    // Fails with formatNotSupported for a format that is not linear PCM or has more channels
    // than `maximumChannelCount`; the bus keeps its format then.
    [[nodiscard]] tl::expected<void, Error> setFormat(const AudioFormat& format);

    AUAudioChannelCount maximumChannelCount() const { return maximumChannelCount_; }
    void setMaximumChannelCount(AUAudioChannelCount count) { maximumChannelCount_ = count; }

    explicit AUAudioUnitBus(const AudioFormat& format) : format_(format) {}

  private:
    AudioFormat format_;
    AUAudioChannelCount maximumChannelCount_ = std::numeric_limits<AUAudioChannelCount>::max();
};

}  // namespace Platform
