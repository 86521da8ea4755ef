#pragma once

#include <cstdint>
#include <memory>

#include "KALDROMonitorAU/HostBlocks.h"
#include "KALDROMonitorAU/MeterCell.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/TransportTap.h"
#include "Platform/audiounit/AudioTypes.h"

namespace KALDROMonitorAU {

// The unit's render callback: passes the input through (the host renders it straight into the
// output buffers), raises the meter, captures the block into the ring and samples the host's
// transport into the tap. It holds plain pointers and writers, never the unit.
// Render thread only; no allocation, lock or system call.
class MonitorRenderCallback {
  public:
    // Longer blocks pass through and are metered but not captured: the ring's slack is sized
    // for one cycle of at most this many frames.
    static constexpr Platform::AUAudioFrameCount maximumCaptureFrames =
        static_cast<Platform::AUAudioFrameCount>(Monitor::AudioRing::maximumCycleFrames);

    MonitorRenderCallback(MeterCell* meter, std::shared_ptr<Monitor::AudioRing> ring,
                          std::shared_ptr<Monitor::TransportTap> tap,
                          std::shared_ptr<const HostBlocks> hostBlocks);

    Platform::OSStatus operator()(Platform::AudioUnitRenderActionFlags* actionFlags,
                                  const Platform::AudioTimeStamp* timestamp,
                                  Platform::AUAudioFrameCount frameCount,
                                  std::int64_t outputBusNumber,
                                  Platform::AudioBufferList* outputData,
                                  const Platform::AURenderEvent* realtimeEventListHead,
                                  const Platform::AURenderPullInputBlock& pullInputBlock) const;

  private:
    void meterOutput(const Platform::AudioBufferList& buffers, std::uint32_t frames) const noexcept;
    void captureAndMeter(const Platform::AudioBufferList& buffers, std::uint32_t frames,
                         std::uint64_t start) const noexcept;
    void sampleTransport(std::uint64_t start, std::uint32_t frames) const;

    MeterCell* meter_;
    Monitor::AudioRingWriter ringWriter_;
    Monitor::TransportTapWriter tapWriter_;
    std::shared_ptr<const HostBlocks> hostBlocks_;
    // Keep the ring and tap alive for as long as the host holds the callback; never touched
    // while rendering.
    std::shared_ptr<Monitor::AudioRing> ring_;
    std::shared_ptr<Monitor::TransportTap> tap_;
};

}  // namespace KALDROMonitorAU
