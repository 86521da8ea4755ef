/*
 * Supplies the base behaviour of an audio unit: it records the component description, checks
 * channel counts before marking render resources as allocated, and clears that mark on
 * deallocation.
 */
#include "Platform/audiounit/AUAudioUnit.h"

namespace Platform {

tl::expected<void, Error> AUAudioUnit::initWithComponentDescription(
    const AudioComponentDescription& description, AudioComponentInstantiationOptions options) {
    if (description.componentType == 0) {
        return tl::unexpected(Error::osStatus(OSStatusCode::invalidComponent));
    }
    description_ = description;
    options_ = options;
    return {};
}

bool AUAudioUnit::capabilitiesAllow(AUAudioChannelCount in, AUAudioChannelCount out) const {
    const auto capabilities = channelCapabilities();
    if (capabilities.empty()) return true;
    auto matches = [](std::int16_t allowed, AUAudioChannelCount count) {
        return allowed == -1 || (allowed > 0 && AUAudioChannelCount(allowed) == count);
    };
    // Steps through (input, output) pairs. With {1, 1, -1, 2}, 1 in and 1 out match the first
    // pair, 6 in and 2 out the second, and 2 in and 1 out neither. An unpaired last value is
    // ignored.
    for (std::size_t i = 0; i + 1 < capabilities.size(); i += 2) {
        if (matches(capabilities[i], in) && matches(capabilities[i + 1], out)) return true;
    }
    return false;
}

tl::expected<void, Error> AUAudioUnit::allocateRenderResourcesAndReturnError() {
    const auto& inputs = inputBusses();
    const auto& outputs = outputBusses();
    // A unit lacking inputs or outputs skips the channel check.
    if (inputs.count() > 0 && outputs.count() > 0 &&
        !capabilitiesAllow(inputs[0].format().channelCount, outputs[0].format().channelCount)) {
        return tl::unexpected(Error::osStatus(OSStatusCode::formatNotSupported));
    }
    allocated_ = true;
    return {};
}

void AUAudioUnit::deallocateRenderResources() {
    allocated_ = false;
}

}  // namespace Platform
