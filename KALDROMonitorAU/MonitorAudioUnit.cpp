/*
 * Builds the effect unit and ties its render resources to the network link. The meter, ring,
 * transport tap and link are made once with the unit and outlast each allocate and release cycle,
 * so the render block and the link work on the same ring and tap. Allocation checks the formats,
 * stores the host's blocks and then activates the link; release deactivates the link first and
 * clears the blocks and meter last. Destruction shuts the link down.
 */
#include "KALDROMonitorAU/MonitorAudioUnit.h"

#include "KALDROMonitorAU/MonitorRenderCallback.h"

namespace KALDROMonitorAU {

using Platform::Error;
using Platform::OSStatusCode::formatNotSupported;

MonitorAudioUnit::MonitorAudioUnit(MonitorLinkController::Collaborators link)
    : meter_(std::make_unique<MeterCell>()),
      ring_(std::make_shared<Monitor::AudioRing>(ringChannels, ringCapacityFrames)),
      link_(MonitorLinkController::make(std::move(link))),
      tap_(std::make_shared<Monitor::TransportTap>()),
      hostBlocks_(std::make_shared<HostBlocks>()) {}

tl::expected<std::unique_ptr<MonitorAudioUnit>, Error> MonitorAudioUnit::make(
    const Platform::AudioComponentDescription& description,
    Platform::AudioComponentInstantiationOptions options) {
    return make(description, options, MonitorLinkController::Collaborators::production());
}

tl::expected<std::unique_ptr<MonitorAudioUnit>, Error> MonitorAudioUnit::make(
    const Platform::AudioComponentDescription& description,
    Platform::AudioComponentInstantiationOptions options,
    MonitorLinkController::Collaborators link) {
    std::unique_ptr<MonitorAudioUnit> unit(new MonitorAudioUnit(std::move(link)));
    // On failure the unique_ptr destroys the half-built unit, so its destructor still shuts the
    // link down.
    if (auto initialized = unit->initialize(description, options); !initialized) {
        return tl::unexpected(initialized.error());
    }
    return unit;
}

tl::expected<void, Error> MonitorAudioUnit::initialize(
    const Platform::AudioComponentDescription& description,
    Platform::AudioComponentInstantiationOptions options) {
    if (auto base = initWithComponentDescription(description, options); !base) {
        return tl::unexpected(base.error());
    }
    // Just a starting format for both buses; allocation later reads whatever format each bus then
    // has.
    const auto format = Platform::AudioFormat::standard(44100, 2);
    if (!format) return tl::unexpected(Error::osStatus(formatNotSupported));

    auto input = Platform::AUAudioUnitBus::make(*format);
    if (!input) return tl::unexpected(input.error());
    auto output = Platform::AUAudioUnitBus::make(*format);
    if (!output) return tl::unexpected(output.error());
    inputBus_ = std::move(*input);
    outputBus_ = std::move(*output);
    inputBus_->setMaximumChannelCount(2);
    outputBus_->setMaximumChannelCount(2);

    inputBusArray_ = std::make_unique<Platform::AUAudioUnitBusArray>(
        Platform::AUAudioUnitBusType::input,
        std::vector<std::shared_ptr<Platform::AUAudioUnitBus>>{inputBus_});
    outputBusArray_ = std::make_unique<Platform::AUAudioUnitBusArray>(
        Platform::AUAudioUnitBusType::output,
        std::vector<std::shared_ptr<Platform::AUAudioUnitBus>>{outputBus_});

    setParameterTree(std::make_shared<const Platform::AUParameterTree>());
    setMaximumFramesToRender(maximumFrames);
    return {};
}

MonitorAudioUnit::~MonitorAudioUnit() {
    link_->shutdown();
}

tl::expected<void, Error> MonitorAudioUnit::allocateRenderResourcesAndReturnError() {
    const auto& in = inputBus_->format();
    const auto& out = outputBus_->format();
    // Input is passed through unchanged, with no conversion step, so a difference in channels,
    // rate, sample type or interleaving is refused before the link or base class is touched.
    if (in.channelCount != out.channelCount || in.sampleRate != out.sampleRate ||
        in.commonFormat != out.commonFormat || in.interleaved != out.interleaved) {
        return tl::unexpected(Error::osStatus(formatNotSupported));
    }
    hostBlocks_->transport = transportStateBlock();
    hostBlocks_->musical = musicalContextBlock();
    if (auto base = AUAudioUnit::allocateRenderResourcesAndReturnError(); !base) {
        return tl::unexpected(base.error());
    }
    // Last, so that a failed base allocation does not start a sender for a unit that will not
    // render.
    link_->activate(out.channelCount, ring_, tap_, out.sampleRate);
    return {};
}

void MonitorAudioUnit::deallocateRenderResources() {
    // Stops the audio sender at once, while the host and timers linger for the link's stop delay,
    // in case the host application allocates again soon.
    link_->deactivate();
    AUAudioUnit::deallocateRenderResources();
    hostBlocks_->transport = nullptr;
    hostBlocks_->musical = nullptr;
    // Otherwise the last peaks would remain in the meter with no render call to follow them.
    meter_->clear();
}

Platform::AURenderBlock MonitorAudioUnit::internalRenderBlock() {
    // The meter goes in as a raw pointer that this unit owns, so the render block must not run
    // after the unit is gone. The ring, tap and host blocks go in as shared pointers.
    return MonitorRenderCallback(meter_.get(), ring_, tap_, hostBlocks_);
}

}  // namespace KALDROMonitorAU
