/*
 * Creates busses and changes their formats, letting through only PCM sample types with at least
 * one channel, and on a change also enforcing the bus's channel limit.
 */
#include "Platform/audiounit/AUAudioUnitBus.h"

namespace Platform {

namespace {
bool isLinearPCM(const AudioFormat& format) {
    return format.commonFormat != AudioCommonFormat::otherFormat && format.channelCount > 0;
}
}  // namespace

tl::expected<std::shared_ptr<AUAudioUnitBus>, Error> AUAudioUnitBus::make(
    const AudioFormat& format) {
    if (!isLinearPCM(format)) {
        return tl::unexpected(Error::osStatus(OSStatusCode::formatNotSupported));
    }
    return std::make_shared<AUAudioUnitBus>(format);
}

tl::expected<void, Error> AUAudioUnitBus::setFormat(const AudioFormat& format) {
    // The limit is compared only here; make starts a bus with the largest representable limit.
    if (!isLinearPCM(format) || format.channelCount > maximumChannelCount_) {
        return tl::unexpected(Error::osStatus(OSStatusCode::formatNotSupported));
    }
    format_ = format;
    return {};
}

}  // namespace Platform
