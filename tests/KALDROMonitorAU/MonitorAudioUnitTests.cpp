/*
 * Drives the monitor unit through a simulated host and checks what each render call leaves behind.
 * A block is pulled from the host and passed on unchanged, while a stereo copy goes into the ring,
 * its peaks into the meter and the host's transport state into the tap. The ring's frame count is
 * the common time base: transport events are stamped with it. Formats, layout and host queries are
 * set before allocation, and rendering follows. All units share one simulated world, but each test
 * builds its own units, so rings and meters start empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "Platform/audiounit/AUTestHost.h"

using KALDROMonitorAU::MonitorAudioUnit;
using Platform::AUTestHost;
using Platform::Error;
namespace Code = Platform::OSStatusCode;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
const Platform::AudioComponentDescription effect{Platform::kAudioUnitType_Effect,
                                                 Platform::fourCharCode("kmon"),
                                                 Platform::fourCharCode("Kldr"), 0, 0};

// The units' links run on virtual time against a temporary registry; never the user's.
TestSupport::LinkWorld& world() {
    // Built on first use and kept until the program ends, so it outlives the units that the tests
    // create with its collaborators.
    static TestSupport::LinkWorld shared;
    return shared;
}

// Failure throws because the fatal assertions of GoogleTest need a function returning void, and
// Rig calls this from a member initializer.
std::unique_ptr<MonitorAudioUnit> makeUnit() {
    auto unit = MonitorAudioUnit::make(effect, Platform::AudioComponentInstantiationOptionsNone,
                                       world().collaborators());
    if (!unit) throw std::runtime_error("unit construction failed");
    return std::move(*unit);
}

// A sawtooth that repeats after 97 samples and peaks at offset + scale * 96 / 97. It needs at
// least 97 frames to get there; scale 0.5 with offset -0.1 runs from -0.1 to about 0.395. As 97
// shares no factor with power-of-two block sizes, shifted data doesn't match by accident.
std::vector<float> ramp(std::uint32_t frames, float scale, float offset = 0) {
    std::vector<float> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        samples[i] = offset + scale * static_cast<float>(i % 97) / 97.0f;
    return samples;
}

// The ring's contents for [from, from + frames), interleaved; empty if not readable.
std::vector<float> ringBlock(const MonitorAudioUnit& unit, std::uint64_t from,
                             std::int64_t frames) {
    std::vector<float> block(static_cast<std::size_t>(frames * 2));
    // An empty vector never equals a non-empty expectation, so an unreadable range fails the
    // comparison instead of passing as silence.
    if (!unit.ring()->read(from, frames, 2, block.data())) return {};
    return block;
}

// The left channel sets the length; the right one must be at least as long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

// A unit with a host attached, ready to render. The unit is declared first because the host refers
// to it: members are built in this order and destroyed in reverse. Without a transport or musical
// argument the host offers no such query.
struct Rig {
    std::unique_ptr<MonitorAudioUnit> unit = makeUnit();
    AUTestHost host{*unit};

    explicit Rig(AUTestHost::Layout layout = AUTestHost::stereoNonInterleaved(),
                 std::optional<AUTestHost::TransportState> transport = std::nullopt,
                 std::optional<AUTestHost::MusicalContext> musical = std::nullopt) {
        // The layout and the queries are in place before allocation. Deallocation is the other end
        // of that span, after which the unit no longer asks the host.
        host.setLayout(std::move(layout));
        host.offerTransport(transport);
        host.offerMusical(musical);
        if (!host.allocate()) throw std::runtime_error("allocation failed");
    }
};

}  // namespace

TEST(MonitorAudioUnit, PresentsAStereoOrMonoEffectWithoutParametersOrLatency) {
    auto unit = makeUnit();
    // The list is read in pairs of input and output channels: 1 in with 1 out, and 2 in with 2
    // out.
    EXPECT_EQ(unit->channelCapabilities(), (std::vector<std::int16_t>{1, 1, 2, 2}));
    EXPECT_TRUE(unit->canProcessInPlace());
    EXPECT_EQ(unit->latency(), 0);
    EXPECT_EQ(unit->tailTime(), 0);
    EXPECT_EQ(unit->maximumFramesToRender(), 4096u);
    ASSERT_TRUE(unit->parameterTree());
    EXPECT_EQ(unit->parameterTree()->parameterCount(), 0u);
    ASSERT_EQ(unit->inputBusses().count(), 1u);
    ASSERT_EQ(unit->outputBusses().count(), 1u);
    EXPECT_EQ(unit->inputBusses().busType(), Platform::AUAudioUnitBusType::input);
    EXPECT_EQ(unit->outputBusses().busType(), Platform::AUAudioUnitBusType::output);
    EXPECT_EQ(unit->outputBusses()[0].format(), *Platform::AudioFormat::standard(44100, 2));
    EXPECT_EQ(unit->inputBusses()[0].maximumChannelCount(), 2u);
    EXPECT_EQ(unit->ring()->channels(), 2);
    // The ring has room for 16 blocks of the largest size, 16 * 4096 = 65536 frames, and has two
    // channels even when the unit runs in mono.
    EXPECT_EQ(unit->ring()->capacityFrames(), 65536);
    EXPECT_EQ(unit->meter().read(), (std::array<float, 2>{0, 0}));
    EXPECT_FALSE(unit->renderResourcesAllocated());
}

TEST(MonitorAudioUnit, ConstructionPassesOnTheBaseClassError) {
    // A description of zeros names no component. The failure comes back as a result value, with
    // the status unchanged, rather than as an exception.
    auto unit = MonitorAudioUnit::make(
        {0, 0, 0, 0, 0}, Platform::AudioComponentInstantiationOptionsNone, world().collaborators());
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error(), Error::osStatus(Code::invalidComponent));
}

TEST(MonitorAudioUnit, AllocationNeedsEqualInputAndOutputFormats) {
    using Platform::AudioCommonFormat;
    using Platform::AudioFormat;
    struct Case {
        const char* name;
        AudioFormat input, output;
        bool allocates;
    };
    // Each refused row differs from a matching pair in a single property, so every property is
    // shown to matter by itself.
    const Case cases[] = {
        {"stereo", *AudioFormat::standard(48000, 2), *AudioFormat::standard(48000, 2), true},
        {"mono", *AudioFormat::standard(96000, 1), *AudioFormat::standard(96000, 1), true},
        {"channel counts", *AudioFormat::standard(48000, 2), *AudioFormat::standard(48000, 1),
         false},
        {"rates", *AudioFormat::standard(44100, 2), *AudioFormat::standard(48000, 2), false},
        {"sample types", *AudioFormat::standard(48000, 2),
         *AudioFormat::make(48000, 2, AudioCommonFormat::pcmFloat64, false), false},
        {"interleaving", *AudioFormat::standard(48000, 2),
         *AudioFormat::make(48000, 2, AudioCommonFormat::pcmFloat32, true), false},
    };
    for (const auto& c : cases) {
        auto unit = makeUnit();
        // Both busses accept their formats separately; the mismatch is found only when allocation
        // compares them.
        ASSERT_TRUE(unit->inputBusses()[0].setFormat(c.input));
        ASSERT_TRUE(unit->outputBusses()[0].setFormat(c.output));
        const auto allocated = unit->allocateRenderResourcesAndReturnError();
        EXPECT_EQ(allocated.has_value(), c.allocates) << c.name;
        EXPECT_EQ(unit->renderResourcesAllocated(), c.allocates) << c.name;
        // The error may be read only when there is no value, so successful rows skip this check.
        if (!c.allocates) {
            EXPECT_EQ(allocated.error(), Error::osStatus(Code::formatNotSupported));
        }
    }
}

TEST(MonitorAudioUnit, BussesRefuseMoreThanTwoChannels) {
    auto unit = makeUnit();
    // The limit of two channels applies as soon as the format is set, before any allocation.
    const auto result =
        unit->inputBusses()[0].setFormat(*Platform::AudioFormat::standard(48000, 3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::osStatus(Code::formatNotSupported));
}

// Every layout a host may hand over passes the audio through and fills the ring the same way.
TEST(MonitorAudioUnit, LayoutsPassThroughAndFillTheRing) {
    // 300 frames hold three full ramps of 97, so both channels reach their peaks within the block.
    constexpr std::uint32_t frames = 300;
    const auto left = ramp(frames, 0.5f, -0.1f);
    const auto right = ramp(frames, -0.8f);
    const auto silence = std::vector<float>(frames * 2, 0.0f);
    const auto stereo = interleave(left, right);
    const auto dualMono = interleave(left, left);
    // The left ramp runs from -0.1 to about 0.395, so its top is the peak. The right one is
    // negative down to about -0.792, and the meter reports the magnitude. The operations follow
    // the same order as in ramp, which lets the floats be compared exactly.
    const float leftPeak = 0.5f * 96 / 97 - 0.1f, rightPeak = 0.8f * 96 / 97;

    struct Case {
        const char* name;
        AUTestHost::Layout layout;
        std::vector<float> ring;
        std::array<float, 2> meter;
    };
    // Mono is doubled into both ring channels, and buffers after the second are ignored. If either
    // stereo buffer lacks data the ring gets silence for both channels, while the meter still
    // shows the channel that has data. A buffer even one frame short (1196 bytes instead of 1200
    // in mono) counts as missing as a whole; it isn't captured in part.
    const Case cases[] = {
        {"stereo interleaved", AUTestHost::stereoInterleaved(), stereo, {leftPeak, rightPeak}},
        {"stereo non-interleaved",
         AUTestHost::stereoNonInterleaved(),
         stereo,
         {leftPeak, rightPeak}},
        {"mono", AUTestHost::mono(), dualMono, {leftPeak, leftPeak}},
        {"three buffers", {{1}, {1}, {1}}, stereo, {leftPeak, rightPeak}},
        {"no buffers", AUTestHost::noBuffers(), silence, {0, 0}},
        {"second buffer without data", {{1}, {1, false}}, silence, {leftPeak, 0}},
        {"first buffer without data", {{1, false}, {1}}, silence, {0, rightPeak}},
        {"mono without data", {{1, false}}, silence, {0, 0}},
        {"mono buffer shorter than the block", {{1, true, frames * 4 - 4}}, silence, {0, 0}},
        {"interleaved buffer one frame short", {{2, true, frames * 8 - 8}}, silence, {0, 0}},
    };
    for (const auto& c : cases) {
        Rig rig(c.layout);
        // A first block moves the ring off zero so that positions are checked too.
        ASSERT_EQ(rig.host.render(64, left.data(), right.data()), Code::noErr);
        // The short buffers are still long enough for the first 64 frames, so that block can leave
        // a peak behind. Clearing it makes the reading below belong to the 300-frame block alone.
        rig.unit->meter().clear();
        ASSERT_EQ(rig.host.render(frames, left.data(), right.data()), Code::noErr) << c.name;
        // The position advances by the full block even where silence is written, which keeps
        // stream time continuous.
        EXPECT_EQ(rig.unit->ring()->writtenFrames(), 64u + frames) << c.name;
        EXPECT_EQ(ringBlock(*rig.unit, 64, frames), c.ring) << c.name;
        EXPECT_EQ(rig.unit->meter().read(), c.meter) << c.name;
    }
}

TEST(MonitorAudioUnit, OutputIsTheInputBitForBit) {
    constexpr std::uint32_t frames = 8;
    // The samples are ones that arithmetic would disturb: negative zero, a subnormal value, NaN
    // and infinity. NaN comes just before infinity on the left, so the meter must get past it to
    // reach the expected peak.
    const std::vector<float> left = {
        0.5f,  -0.0f, 1e30f, -1e-40f, static_cast<float>(notANumber), static_cast<float>(infinity),
        -1.5f, 0};
    const std::vector<float> right = {1, 2, 3, 4, 5, 6, 7, static_cast<float>(-infinity)};
    Rig rig(AUTestHost::stereoInterleaved());
    ASSERT_EQ(rig.host.render(frames, left.data(), right.data()), Code::noErr);
    const auto expected = interleave(left, right);
    // Bytes are compared because float equality would reject NaN against itself and accept -0.0 as
    // 0.0.
    EXPECT_EQ(std::memcmp(rig.host.output(0), expected.data(), expected.size() * sizeof(float)), 0);
    EXPECT_EQ(rig.unit->meter().read(),
              (std::array<float, 2>{std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::infinity()}));
}

TEST(MonitorAudioUnit, ErrorsComeBeforeAnythingIsTouched) {
    const auto left = ramp(128, 1), right = ramp(128, 1);
    struct Case {
        const char* name;
        AUTestHost::Call call;
        Platform::OSStatus status;
        int pulls;
    };
    // A call gives the output bus, whether a pull callback exists and the status that callback
    // returns. The first three rows are refused before any input is requested; in the last one the
    // input is pulled once and its status -50 is handed back unchanged.
    const Case cases[] = {
        {"output bus 1", {1, true, 0}, Code::invalidElement, 0},
        {"output bus -1", {-1, true, 0}, Code::invalidElement, 0},
        {"no pull-input callback", {0, false, 0}, Code::noConnection, 0},
        {"pull-input fails", {0, true, -50}, -50, 1},
    };
    for (const auto& c : cases) {
        // The host offers a transport here so that zero queries below means the unit didn't ask,
        // not that there was nothing to ask.
        Rig rig(AUTestHost::stereoNonInterleaved(), AUTestHost::TransportState{});
        EXPECT_EQ(rig.host.render(128, left.data(), right.data(), c.call), c.status) << c.name;
        EXPECT_EQ(rig.host.pullInputCalls(), c.pulls) << c.name;
        EXPECT_EQ(rig.unit->ring()->writtenFrames(), 0u) << c.name;
        EXPECT_EQ(rig.unit->meter().read(), (std::array<float, 2>{0, 0})) << c.name;
        EXPECT_EQ(rig.host.transportQueries(), 0) << c.name;
        EXPECT_FALSE(rig.unit->tap()->latest()) << c.name;
    }
}

TEST(MonitorAudioUnit, BlockSizesAtTheEdges) {
    const auto left = ramp(4097, 0.9f), right = ramp(4097, 0.3f);
    Rig rig(AUTestHost::stereoNonInterleaved(), AUTestHost::TransportState{});

    // An empty block succeeds without asking for the transport, so it can't produce an event for a
    // position with no audio.
    ASSERT_EQ(rig.host.render(0, left.data(), right.data()), Code::noErr);
    EXPECT_EQ(rig.unit->ring()->writtenFrames(), 0u);
    EXPECT_EQ(rig.host.transportQueries(), 0);

    // One frame over the maximum of 4096: the audio still passes through and is metered, but
    // neither the ring nor the tap takes the block. The next block therefore starts at ring
    // position 0.
    ASSERT_EQ(rig.host.render(4097, left.data(), right.data()), Code::noErr);
    EXPECT_EQ(rig.unit->ring()->writtenFrames(), 0u);
    EXPECT_FALSE(rig.unit->tap()->latest());
    EXPECT_GT(rig.unit->meter().read()[0], 0.85f);
    EXPECT_EQ(std::memcmp(rig.host.output(0), left.data(), 4097 * sizeof(float)), 0);

    ASSERT_EQ(rig.host.render(4096, left.data(), right.data()), Code::noErr);
    EXPECT_EQ(rig.unit->ring()->writtenFrames(), 4096u);
    ASSERT_TRUE(rig.unit->tap()->latest());
    // The latest state carries the position after the block, 0 + 4096. Drained events carry the
    // position at which their block began.
    EXPECT_EQ(rig.unit->tap()->latest()->stream, 4096u);
}

TEST(MonitorAudioUnit, RingAdvancesByEveryBlockAndEventsCarryItsPosition) {
    const auto samples = ramp(4096, 0.5f);
    AUTestHost::TransportState playing{true, Platform::AUHostTransportStateMoving, 48000, 0, 0};
    Rig rig(AUTestHost::stereoNonInterleaved(), playing, AUTestHost::MusicalContext{});
    std::uint64_t expected = 0;
    // The sizes add up to 5006 frames, which is where the block after the loop begins.
    for (const std::uint32_t frames : {1u, 64u, 333u, 4096u, 512u}) {
        ASSERT_EQ(rig.host.render(frames, samples.data(), samples.data()), Code::noErr);
        expected += frames;
        EXPECT_EQ(rig.unit->ring()->writtenFrames(), expected);
        // Song and stream advance by the same amount, so their distance stays 48000 and continuous
        // playback adds no further events.
        rig.host.transport().samplePosition += frames;  // continuous playback
    }
    rig.host.transport().samplePosition = 0;  // locate
    ASSERT_EQ(rig.host.render(128, samples.data(), samples.data()), Code::noErr);
    const auto events = rig.unit->tap()->drain();
    // One event for the first block and one for the jump. Without the jump the song would have
    // stood at 48000 + 5006 = 53006 in the last block.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Monitor::TransportEvent{0, 48000, true, false, false, 120, 4, 4}));
    EXPECT_EQ(events[1].stream, expected);
    EXPECT_EQ(events[1].song, 0);
}

// Each row feeds one block with a given host answer and checks the single event that results, or
// that there is none. An unusable position discards the whole sample, whereas an unusable tempo or
// numerator only becomes 0 and leaves the other values intact.
TEST(MonitorAudioUnit, TransportSampleFromTheHostQueries) {
    constexpr auto moving = Platform::AUHostTransportStateMoving;
    constexpr auto cycling = Platform::AUHostTransportStateCycling;
    constexpr auto recording = Platform::AUHostTransportStateRecording;
    struct Expected {
        std::int64_t song;
        bool playing, cycling, recording;
        double tempo;
        std::int64_t numerator, denominator;
    };
    struct Case {
        const char* name;
        AUTestHost::TransportState transport;
        std::optional<AUTestHost::MusicalContext> musical;
        std::optional<Expected> expected;  // absent: no transport sample
    };
    const AUTestHost::MusicalContext fourFour{true, 120, 4, 4};
    // The numerator is a double, as the host reports it, while the expected value is an integer;
    // the rows below cover that conversion.
    auto metre = [](double tempo, double numerator, std::int64_t denominator, bool valid = true) {
        return AUTestHost::MusicalContext{valid, tempo, numerator, denominator};
    };
    // Positions round to the nearest sample with halves away from zero, and must stay below 1e15
    // in magnitude. Numerators are cut instead of rounded, so 7.9 gives 7 and 999.9 gives 999;
    // from 1000 up, and for zero, negative or non-finite input, the result is 0. Tempo only has to
    // be finite. The validity flag counts for the transport query but not for the musical one.
    const Case cases[] = {
        {"stopped", {true, 0, 1000}, fourFour, Expected{1000, false, false, false, 120, 4, 4}},
        {"flags",
         {true, moving | cycling | recording, 0},
         fourFour,
         Expected{0, true, true, true, 120, 4, 4}},
        {"changed flag alone is not playing",
         {true, Platform::AUHostTransportStateChanged, 0},
         fourFour,
         Expected{0, false, false, false, 120, 4, 4}},
        {"2.5 rounds to 3", {true, 0, 2.5}, fourFour, Expected{3, false, false, false, 120, 4, 4}},
        {"-2.5 rounds to -3",
         {true, 0, -2.5},
         fourFour,
         Expected{-3, false, false, false, 120, 4, 4}},
        {"2.4 rounds to 2", {true, 0, 2.4}, fourFour, Expected{2, false, false, false, 120, 4, 4}},
        {"just below 1e15",
         {true, 0, 999999999999999.0},
         fourFour,
         Expected{999999999999999, false, false, false, 120, 4, 4}},
        {"1e15", {true, 0, 1e15}, fourFour, std::nullopt},
        {"-1e15", {true, 0, -1e15}, fourFour, std::nullopt},
        {"1e300", {true, 0, 1e300}, fourFour, std::nullopt},
        {"NaN position", {true, 0, notANumber}, fourFour, std::nullopt},
        {"infinite position", {true, 0, -infinity}, fourFour, std::nullopt},
        {"query says invalid", {false, moving, 0}, fourFour, std::nullopt},
        {"numerator 7.9",
         {true, 0, 0},
         metre(120, 7.9, 8),
         Expected{0, false, false, false, 120, 7, 8}},
        {"numerator 999.9",
         {true, 0, 0},
         metre(120, 999.9, 8),
         Expected{0, false, false, false, 120, 999, 8}},
        {"numerator 1000",
         {true, 0, 0},
         metre(120, 1000, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"numerator 1e9",
         {true, 0, 0},
         metre(120, 1e9, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"numerator 0",
         {true, 0, 0},
         metre(120, 0, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"numerator -3",
         {true, 0, 0},
         metre(120, -3, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"numerator NaN",
         {true, 0, 0},
         metre(120, notANumber, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"numerator infinite",
         {true, 0, 0},
         metre(120, infinity, 4),
         Expected{0, false, false, false, 120, 0, 4}},
        {"tempo NaN",
         {true, 0, 0},
         metre(notANumber, 3, 4),
         Expected{0, false, false, false, 0, 3, 4}},
        {"tempo infinite",
         {true, 0, 0},
         metre(-infinity, 3, 4),
         Expected{0, false, false, false, 0, 3, 4}},
        {"tempo 1e300 is finite",
         {true, 0, 0},
         metre(1e300, 3, 4),
         Expected{0, false, false, false, 1e300, 3, 4}},
        {"musical result not consulted",
         {true, 0, 0},
         metre(90, 6, 8, false),
         Expected{0, false, false, false, 90, 6, 8}},
        {"no musical query",
         {true, moving, 10},
         std::nullopt,
         Expected{10, true, false, false, 0, 0, 0}},
    };
    const auto samples = ramp(256, 0.5f);
    for (const auto& c : cases) {
        Rig rig(AUTestHost::stereoNonInterleaved(), c.transport, c.musical);
        ASSERT_EQ(rig.host.render(256, samples.data(), samples.data()), Code::noErr) << c.name;
        // A rejected transport sample must not cost any audio: the ring advances by 256 in every
        // row.
        EXPECT_EQ(rig.unit->ring()->writtenFrames(), 256u) << c.name;  // captured regardless
        const auto events = rig.unit->tap()->drain();
        if (!c.expected) {
            EXPECT_TRUE(events.empty()) << c.name;
            continue;
        }
        const auto& e = *c.expected;
        // Each row has a new unit, so its first usable sample always yields exactly one event, at
        // stream position 0.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0], (Monitor::TransportEvent{0, e.song, e.playing, e.cycling, e.recording,
                                                      e.tempo, e.numerator, e.denominator}))
            << c.name;
    }
}

TEST(MonitorAudioUnit, HostWithoutTransportStillFeedsTheRing) {
    const auto samples = ramp(512, 0.5f);
    Rig rig(AUTestHost::stereoInterleaved());
    ASSERT_EQ(rig.host.render(512, samples.data(), samples.data()), Code::noErr);
    EXPECT_EQ(rig.unit->ring()->writtenFrames(), 512u);
    // With no transport query offered, the tap stays empty although audio is captured.
    EXPECT_FALSE(rig.unit->tap()->latest());
}

TEST(MonitorAudioUnit, DeallocationClearsTheMeterAndForgetsTheQueries) {
    const auto samples = ramp(512, 0.5f);
    Rig rig(AUTestHost::stereoNonInterleaved(), AUTestHost::TransportState{});
    ASSERT_EQ(rig.host.render(512, samples.data(), samples.data()), Code::noErr);
    EXPECT_GT(rig.unit->meter().read()[0], 0);
    const auto callback = rig.unit->renderBlock();  // a host holding on to an old callback
    // The callback was fetched beforehand and stays callable, so the unit must cope with a render
    // call that arrives after its resources are gone.
    rig.host.deallocate();
    EXPECT_FALSE(rig.unit->renderResourcesAllocated());
    EXPECT_EQ(rig.unit->meter().read(), (std::array<float, 2>{0, 0}));

    // The old callback no longer sees the host's queries.
    const int queriesBefore = rig.host.transportQueries();
    // Reports success without supplying samples, which is enough because the call below passes no
    // buffer list.
    const Platform::AURenderPullInputBlock pull = [](auto*, auto*, auto, auto, auto*) {
        return Code::noErr;
    };
    Platform::AudioUnitRenderActionFlags flags = 0;
    const Platform::AudioTimeStamp timestamp{};
    ASSERT_EQ(callback(&flags, &timestamp, 64, 0, nullptr, nullptr, pull), Code::noErr);
    EXPECT_EQ(rig.host.transportQueries(), queriesBefore);
    // Deallocation doesn't rewind the ring: the 64 late frames follow the earlier 512, giving 576.
    EXPECT_EQ(rig.unit->ring()->writtenFrames(), 512u + 64u);
}

TEST(MonitorAudioUnit, MissingBufferListCapturesSilence) {
    auto unit = makeUnit();
    ASSERT_TRUE(unit->allocateRenderResourcesAndReturnError());
    const auto render = unit->renderBlock();
    const Platform::AURenderPullInputBlock pull = [](auto*, auto*, auto, auto, auto*) {
        return Code::noErr;
    };
    // A count of three with no array behind it: the count alone must not lead the unit to read
    // buffers.
    Platform::AudioBufferList countWithoutArray{3, nullptr};
    Platform::AudioUnitRenderActionFlags flags = 0;
    const Platform::AudioTimeStamp timestamp{};
    EXPECT_EQ(render(&flags, &timestamp, 128, 0, nullptr, nullptr, pull), Code::noErr);
    EXPECT_EQ(render(&flags, &timestamp, 128, 0, &countWithoutArray, nullptr, pull), Code::noErr);
    // Two blocks of 128 frames in two channels make 512 zeros. Both forms of missing list advance
    // the ring like a normal block.
    EXPECT_EQ(ringBlock(*unit, 0, 256), std::vector<float>(512, 0.0f));
    EXPECT_EQ(unit->meter().read(), (std::array<float, 2>{0, 0}));
}
