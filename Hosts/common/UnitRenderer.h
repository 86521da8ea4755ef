#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "HostTransport.h"
#include "Platform/audiounit/AUAudioUnit.h"

namespace KaldroHosts {

// Renders an audio unit with a host's channel buffers: the output buffers become the unit's
// buffer list and the input is what its pull-input callback copies there (nothing to copy when
// the host renders in place). Blocks longer than the unit's maximum render in pieces, and the
// transport moves on after each piece. Made and wired on the host's main thread; `render` on
// its real-time thread allocates, locks and calls into the system not at all.
class UnitRenderer {
  public:
    static constexpr std::uint32_t maximumChannels = 2;

    UnitRenderer(Platform::AUAudioUnit& unit, std::uint32_t channels,
                 std::shared_ptr<HostTransport> transport);
    UnitRenderer(const UnitRenderer&) = delete;
    UnitRenderer& operator=(const UnitRenderer&) = delete;

    // Offers the transport's queries to the unit; call before allocating.
    void offerTransport();
    // After the unit allocated render resources; `stop` before it deallocates.
    void start();
    void stop();

    // `inputs` and `outputs` hold `channels` pointers each (any may be null) to `frames`
    // samples; an output may be its input.
    void render(const float* const* inputs, float* const* outputs, std::uint32_t frames);

  private:
    Platform::AUAudioUnit& unit_;
    std::uint32_t channels_;
    std::shared_ptr<HostTransport> transport_;
    Platform::AURenderBlock renderBlock_;
    Platform::AURenderPullInputBlock pullInput_;
    std::array<Platform::AudioBuffer, maximumChannels> buffers_{};
    Platform::AudioBufferList list_{};
    std::array<const float*, maximumChannels> pieceInputs_{};
    std::vector<float> scratch_;  // the inputs, when outputs cross them
    Platform::AudioTimeStamp timestamp_{};
};

}  // namespace KaldroHosts
