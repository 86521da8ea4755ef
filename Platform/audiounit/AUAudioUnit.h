#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "Platform/audiounit/AUAudioUnitBusArray.h"
#include "Platform/audiounit/AudioTypes.h"
#include "Platform/foundation/Error.h"

namespace Platform {

// Names the component a host asked for.
struct AudioComponentDescription {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    std::uint32_t componentFlags = 0;
    std::uint32_t componentFlagsMask = 0;

    friend bool operator==(const AudioComponentDescription&,
                           const AudioComponentDescription&) = default;
};

// Four-character code, as component types and manufacturers are written.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kAudioUnitType_Effect = fourCharCode("aufx");

enum AudioComponentInstantiationOptions : std::uint32_t {
    AudioComponentInstantiationOptionsNone = 0,
    AudioComponentInstantiationOptionsOutOfProcess = 1,
    AudioComponentInstantiationOptionsInProcess = 2,
};

// The unit's automatable parameters.
class AUParameterTree {
  public:
    std::size_t parameterCount() const { return 0; }
};

// Base class of an audio unit. The host constructs the unit, sets bus formats and its
// transport and musical-context queries, allocates render resources, renders through
// `renderBlock()` on its real-time thread, and deallocates. Everything but rendering happens on
// one non-real-time thread at a time.
class AUAudioUnit {
  public:
    virtual ~AUAudioUnit() = default;
    AUAudioUnit(const AUAudioUnit&) = delete;
    AUAudioUnit& operator=(const AUAudioUnit&) = delete;

    const AudioComponentDescription& componentDescription() const { return description_; }

    virtual const AUAudioUnitBusArray& inputBusses() const { return noBusses_; }
    virtual const AUAudioUnitBusArray& outputBusses() const { return noBusses_; }

    // Pairs of supported (input, output) channel counts; -1 accepts any count. Empty: anything.
    virtual std::vector<std::int16_t> channelCapabilities() const { return {}; }
    virtual bool canProcessInPlace() const { return false; }
    virtual double latency() const { return 0; }
    virtual double tailTime() const { return 0; }

    AUAudioFrameCount maximumFramesToRender() const { return maximumFramesToRender_; }
    void setMaximumFramesToRender(AUAudioFrameCount frames) { maximumFramesToRender_ = frames; }

    const std::shared_ptr<const AUParameterTree>& parameterTree() const { return parameterTree_; }
    void setParameterTree(std::shared_ptr<const AUParameterTree> tree) {
        parameterTree_ = std::move(tree);
    }

    // The host's queries; a host sets them before allocating render resources.
    const AUHostTransportStateBlock& transportStateBlock() const { return transportStateBlock_; }
    void setTransportStateBlock(AUHostTransportStateBlock block) {
        transportStateBlock_ = std::move(block);
    }
    const AUHostMusicalContextBlock& musicalContextBlock() const { return musicalContextBlock_; }
    void setMusicalContextBlock(AUHostMusicalContextBlock block) {
        musicalContextBlock_ = std::move(block);
    }

    bool renderResourcesAllocated() const { return allocated_; }

    // Fails with formatNotSupported when the first input and output busses' channel counts are
    // not among `channelCapabilities()`.
    [[nodiscard]] virtual tl::expected<void, Error> allocateRenderResourcesAndReturnError();
    virtual void deallocateRenderResources();

    // The callback the host renders through; valid while render resources are allocated.
    AURenderBlock renderBlock() { return internalRenderBlock(); }

  protected:
    AUAudioUnit() = default;

    // Fails with invalidComponent for a description that names no component type.
    [[nodiscard]] tl::expected<void, Error> initWithComponentDescription(
        const AudioComponentDescription& description, AudioComponentInstantiationOptions options);

    virtual AURenderBlock internalRenderBlock() = 0;

  private:
    bool capabilitiesAllow(AUAudioChannelCount in, AUAudioChannelCount out) const;

    static inline const AUAudioUnitBusArray noBusses_{AUAudioUnitBusType::input, {}};

    AudioComponentDescription description_;
    AudioComponentInstantiationOptions options_ = AudioComponentInstantiationOptionsNone;
    AUAudioFrameCount maximumFramesToRender_ = 512;
    std::shared_ptr<const AUParameterTree> parameterTree_;
    AUHostTransportStateBlock transportStateBlock_;
    AUHostMusicalContextBlock musicalContextBlock_;
    bool allocated_ = false;
};

}  // namespace Platform
