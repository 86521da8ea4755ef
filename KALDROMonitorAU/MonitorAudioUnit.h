#pragma once

#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "KALDROMonitorAU/HostBlocks.h"
#include "KALDROMonitorAU/MeterCell.h"
#include "KALDROMonitorAU/MonitorLinkController.h"
#include "KALDROMonitorAU/MonitorRenderCallback.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/TransportTap.h"
#include "Platform/audiounit/AUAudioUnit.h"

namespace KALDROMonitorAU {

// The effect the host loads: one input and one output bus, mono-to-mono or stereo-to-stereo,
// no parameters, no latency. It returns its input unchanged and, on the same render call,
// raises the meter, captures the block into `ring` and samples the transport into `tap`.
// Allocating render resources activates the link; releasing them deactivates it.
class MonitorAudioUnit final : public Platform::AUAudioUnit {
  public:
    static constexpr std::int64_t ringChannels = 2;
    static constexpr std::int64_t ringCapacityFrames = 65536;
    // What the unit asks hosts to render at most: every block it is given is captured.
    static constexpr Platform::AUAudioFrameCount maximumFrames =
        MonitorRenderCallback::maximumCaptureFrames;
    static_assert(std::int64_t{maximumFrames} <= Monitor::AudioRing::safetyFrames,
                  "a render cycle must fit the ring's slack");

    // With the link's production collaborators (real sockets, the user's registry directory).
    static tl::expected<std::unique_ptr<MonitorAudioUnit>, Platform::Error> make(
        const Platform::AudioComponentDescription& description,
        Platform::AudioComponentInstantiationOptions options);
    static tl::expected<std::unique_ptr<MonitorAudioUnit>, Platform::Error> make(
        const Platform::AudioComponentDescription& description,
        Platform::AudioComponentInstantiationOptions options,
        MonitorLinkController::Collaborators link);

    ~MonitorAudioUnit() override;

    const Platform::AUAudioUnitBusArray& inputBusses() const override { return *inputBusArray_; }
    const Platform::AUAudioUnitBusArray& outputBusses() const override { return *outputBusArray_; }
    std::vector<std::int16_t> channelCapabilities() const override { return {1, 1, 2, 2}; }
    bool canProcessInPlace() const override { return true; }
    double latency() const override { return 0; }
    double tailTime() const override { return 0; }

    // Fails with formatNotSupported when the input and output formats differ.
    [[nodiscard]] tl::expected<void, Platform::Error> allocateRenderResourcesAndReturnError()
        override;
    void deallocateRenderResources() override;

    MeterCell& meter() { return *meter_; }
    const std::shared_ptr<Monitor::AudioRing>& ring() const { return ring_; }
    const std::shared_ptr<Monitor::TransportTap>& tap() const { return tap_; }
    MonitorLinkController& link() { return *link_; }

  protected:
    Platform::AURenderBlock internalRenderBlock() override;

  private:
    explicit MonitorAudioUnit(MonitorLinkController::Collaborators link);
    tl::expected<void, Platform::Error> initialize(
        const Platform::AudioComponentDescription& description,
        Platform::AudioComponentInstantiationOptions options);

    std::unique_ptr<MeterCell> meter_;
    std::shared_ptr<Monitor::AudioRing> ring_;
    std::shared_ptr<MonitorLinkController> link_;
    std::shared_ptr<Monitor::TransportTap> tap_;
    std::shared_ptr<HostBlocks> hostBlocks_;
    std::shared_ptr<Platform::AUAudioUnitBus> inputBus_;
    std::shared_ptr<Platform::AUAudioUnitBus> outputBus_;
    std::unique_ptr<Platform::AUAudioUnitBusArray> inputBusArray_;
    std::unique_ptr<Platform::AUAudioUnitBusArray> outputBusArray_;
};

}  // namespace KALDROMonitorAU
