/*
 * Runs format creation, bus format limits and render resource allocation through their accepting
 * and refusing paths. A refused call hands back a value holding an error, so each test checks the
 * result first and then the state left behind. CapabilityUnit fills in what the abstract unit
 * leaves open, with one input and one output bus whose channel counts come from the test; it has
 * to be initialised before allocation is tried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/audiounit/AUAudioUnit.h"
#include "Platform/audiounit/AUAudioUnitBus.h"
#include "Platform/audiounit/AudioFormat.h"

using namespace Platform;

TEST(AudioFormat, StandardIsNonInterleavedFloatAndRefusesNonsense) {
    const auto format = AudioFormat::standard(48000, 2);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->commonFormat, AudioCommonFormat::pcmFloat32);
    EXPECT_FALSE(format->interleaved);

    EXPECT_FALSE(AudioFormat::standard(0, 2));
    EXPECT_FALSE(AudioFormat::standard(-44100, 2));
    // NaN compares false with every number, so a plain "rate <= 0" test would let it through, and
    // infinity is positive; both need a check of their own.
    EXPECT_FALSE(AudioFormat::standard(std::numeric_limits<double>::quiet_NaN(), 2));
    EXPECT_FALSE(AudioFormat::standard(std::numeric_limits<double>::infinity(), 2));
    EXPECT_FALSE(AudioFormat::standard(44100, 0));
}

TEST(AUAudioUnitBus, FormatsBeyondTheMaximumChannelCountAreRefused) {
    auto bus = AUAudioUnitBus::make(*AudioFormat::standard(44100, 2));
    ASSERT_TRUE(bus);
    (*bus)->setMaximumChannelCount(2);
    EXPECT_TRUE((*bus)->setFormat(*AudioFormat::standard(96000, 1)));
    const auto refused = (*bus)->setFormat(*AudioFormat::standard(44100, 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::osStatus(OSStatusCode::formatNotSupported));
    // A refusal must leave the last accepted format in place: one channel at 96000, not the stereo
    // 44100 the bus was made with.
    EXPECT_EQ((*bus)->format().channelCount, 1u);
    EXPECT_EQ((*bus)->format().sampleRate, 96000);

    const auto other = AudioFormat::make(44100, 2, AudioCommonFormat::otherFormat, false);
    EXPECT_FALSE(AUAudioUnitBus::make(*other));
}

namespace {
class CapabilityUnit final : public AUAudioUnit {
  public:
    // Both counts must be at least 1, since a format with zero channels is refused and the results
    // are dereferenced here.
    CapabilityUnit(std::vector<std::int16_t> capabilities, AUAudioChannelCount in,
                   AUAudioChannelCount out)
        : capabilities_(std::move(capabilities)),
          inputs_(AUAudioUnitBusType::input,
                  {*AUAudioUnitBus::make(*AudioFormat::standard(44100, in))}),
          outputs_(AUAudioUnitBusType::output,
                   {*AUAudioUnitBus::make(*AudioFormat::standard(44100, out))}) {}
    tl::expected<void, Error> init(const AudioComponentDescription& description) {
        return initWithComponentDescription(description, AudioComponentInstantiationOptionsNone);
    }
    const AUAudioUnitBusArray& inputBusses() const override { return inputs_; }
    const AUAudioUnitBusArray& outputBusses() const override { return outputs_; }
    std::vector<std::int16_t> channelCapabilities() const override { return capabilities_; }

  protected:
    // A null block is enough because the tests stop at allocation and never render.
    AURenderBlock internalRenderBlock() override { return nullptr; }

  private:
    std::vector<std::int16_t> capabilities_;
    AUAudioUnitBusArray inputs_;
    AUAudioUnitBusArray outputs_;
};
}  // namespace

TEST(AUAudioUnit, AllocationHonoursChannelCapabilities) {
    struct Case {
        std::vector<std::int16_t> capabilities;
        AUAudioChannelCount in, out;
        bool allocates;
    };
    // The list is read as input/output pairs: {1, 1, 2, 2} allows 1→1 and 2→2, so 1→2 fails
    // although both numbers occur in it. The pair {-1, -1} takes any count as long as both sides
    // match, and an empty list sets no limit, so 5→1 allocates.
    const Case cases[] = {
        {{1, 1, 2, 2}, 1, 1, true},  {{1, 1, 2, 2}, 2, 2, true}, {{1, 1, 2, 2}, 1, 2, false},
        {{1, 1, 2, 2}, 3, 3, false}, {{-1, -1}, 6, 6, true},     {{}, 5, 1, true},
    };
    for (const auto& c : cases) {
        CapabilityUnit unit(c.capabilities, c.in, c.out);
        ASSERT_TRUE(unit.init({kAudioUnitType_Effect, 1, 2, 0, 0}));
        const auto allocated = unit.allocateRenderResourcesAndReturnError();
        EXPECT_EQ(allocated.has_value(), c.allocates) << c.in << "→" << c.out;
        EXPECT_EQ(unit.renderResourcesAllocated(), c.allocates);
        if (!c.allocates) {
            EXPECT_EQ(allocated.error(), Error::osStatus(OSStatusCode::formatNotSupported));
        }
    }
}

TEST(AUAudioUnit, DescriptionWithoutTypeIsRefused) {
    CapabilityUnit unit({}, 2, 2);
    // Only the leading type field differs from the description that initialises above, so the zero
    // type alone causes the refusal.
    const auto result = unit.init({0, 1, 2, 0, 0});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::osStatus(OSStatusCode::invalidComponent));
}

TEST(AUAudioUnit, FourCharCode) {
    // The first character lands in the highest byte: 'a' is 0x61, 'u' 0x75, 'f' 0x66 and 'x' 0x78.
    EXPECT_EQ(fourCharCode("aufx"), 0x61756678u);
}
