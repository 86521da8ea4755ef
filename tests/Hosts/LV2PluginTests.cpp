// The LV2 plug-in driven as a host drives it, in process, with its link on virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AllocationGuard.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LV2Fixture.h"
#include "LinkWorld.h"
#include "MonitorPlugin.h"

namespace HostTesting {
namespace {

using KaldroLV2::MonitorPlugin;

// One plug-in with the world and URID map it depends on. Both are declared before the plug-in, so
// they exist when it is made and outlive it.
struct Instance {
    // Without a map the plug-in gets a null feature list, not a list that lacks the map.
    explicit Instance(std::uint32_t channels, bool withMap = true)
        : plugin(MonitorPlugin::make(channels, 48000, withMap ? urids.features() : nullptr,
                                     world.collaborators())) {}
    // The plug-in goes first, then the runtime runs whatever work that left queued, while the
    // world still exists.
    ~Instance() {
        plugin.reset();
        world.runtime->runUntilIdle();
    }
    Monitor::TransportTap& tap() { return *plugin->controller()->audioUnit()->tap(); }

    TestSupport::LinkWorld world;
    URIDMap urids;
    std::unique_ptr<MonitorPlugin> plugin;
};

// Ports of one block: separate input and output buffers, or the output on the input.
struct Ports {
    Ports(MonitorPlugin& plugin, std::uint32_t frames, bool inPlace)
        : in(plugin.channels()), out(plugin.channels()) {
        // Ports are numbered inputs first, then outputs: for two channels 0 and 1 are inputs, 2
        // and 3 outputs. The plug-in is handed raw pointers, so a Ports must live until the run
        // that uses it is over.
        for (std::uint32_t c = 0; c < plugin.channels(); ++c) {
            // A seed per channel, so that swapped channels do not compare equal.
            in[c] = testSignal(frames, c + 1);
            // The test signal stays within −1 to 1, so an output the plug-in never wrote cannot
            // pass for audio.
            out[c].assign(frames, 12345.0f);
            plugin.connect(c, in[c].data());
            plugin.connect(plugin.channels() + c, inPlace ? in[c].data() : out[c].data());
        }
    }
    std::vector<std::vector<float>> in, out;
};

TEST(LV2Plugin, EveryBlockPassesSampleForSampleSeparateOrInPlace) {
    for (const std::uint32_t channels : {1u, 2u}) {
        Instance instance(channels);
        auto& plugin = *instance.plugin;
        // The control port is left unconnected in this test, so these runs also cover a plug-in
        // without one.
        plugin.activate();
        // Sizes on both sides of the 4096-frame split: 4097 leaves one frame over, 8192 is two
        // whole pieces, and 20000 is four pieces and 3616 frames.
        for (const std::uint32_t frames : {1u, 64u, 512u, 4096u, 4097u, 8192u, 20000u}) {
            for (const bool inPlace : {false, true}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames"
                                                << (inPlace ? ", in place" : ""));
                Ports ports(plugin, frames, inPlace);
                // Copied before the run, since in place the output overwrites the input.
                const auto expected = ports.in;
                plugin.run(frames);
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const auto& got = inPlace ? ports.in[c] : ports.out[c];
                    // Compares bits, not values: a float comparison would take −0 for 0.
                    ASSERT_EQ(std::memcmp(got.data(), expected[c].data(), frames * sizeof(float)),
                              0);
                }
            }
        }
        plugin.deactivate();
        // Rendering between deactivate and activate still passes the audio.
        Ports ports(plugin, 256, false);
        plugin.run(256);
        EXPECT_EQ(ports.out, ports.in);
    }
}

// A host may put an output on the other channel's input buffer.
TEST(LV2Plugin, OutputsOnTheOtherChannelsInputStillGetTheirOwnChannel) {
    Instance instance(2);
    auto& plugin = *instance.plugin;
    plugin.activate();
    // With only the left output on the right input, copying right before left would be enough.
    // Swapped, each output covers the other's input, so no order of two plain copies works and one
    // channel has to be set aside first.
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "swapped" : "left output on the right input");
        auto left = testSignal(8192, 1), right = testSignal(8192, 2);
        const auto expectedLeft = left, expectedRight = right;
        std::vector<float> spare(8192);
        plugin.connect(0, left.data());
        plugin.connect(1, right.data());
        plugin.connect(2, right.data());  // out_l over in_r
        plugin.connect(3, both ? left.data() : spare.data());
        plugin.run(8192);
        EXPECT_EQ(right, expectedLeft);
        EXPECT_EQ(both ? left : spare, expectedRight);
    }
    plugin.deactivate();
}

TEST(LV2Plugin, RunAllocatesAndLocksNothingWithPositionsPresent) {
    for (const std::uint32_t channels : {1u, 2u}) {
        Instance instance(channels);
        auto& plugin = *instance.plugin;
        SequenceBuffer control(instance.urids);
        // The control port follows the audio ports: 2 for mono, 4 for stereo.
        plugin.connect(2 * channels, control.data());
        plugin.activate();
        for (const std::uint32_t frames : {64u, 512u, 8192u}) {
            Ports ports(plugin, frames, false);
            control.write({{0,
                            {.frame = 0,
                             .speed = 1,
                             .bar = 0,
                             .barBeat = 0,
                             .beatsPerBar = 4,
                             .beatUnit = 4,
                             .beatsPerMinute = 120}},
                           {frames / 2, {.frame = 96000, .speed = 1}}});
            plugin.run(frames);  // warm: the first cycle may touch what was not yet touched
            // Written before the guard exists, because building the event list allocates and would
            // be counted against the plug-in.
            control.write({{frames / 3, {.frame = 0, .speed = 0, .beatsPerMinute = 90}}});
            TestSupport::AllocationGuard guard;
            plugin.run(frames);
            EXPECT_EQ(guard.allocations(), 0u) << channels << " channels, " << frames;
            // Locks are checked only where the guard can count them.
            if (TestSupport::AllocationGuard::countsLocks()) {
                EXPECT_EQ(guard.locks(), 0u);
            }
        }
        plugin.deactivate();
    }
}

// MARK: transport

struct Block {
    std::uint32_t frames;
    // Offsets count from the start of this block, while recorded events count from the first run:
    // offset 100 in the second block of 512 is 612.
    std::vector<std::pair<std::uint32_t, PositionAtom>> positions;
};

// Shared starting point of the cases: playing from song frame 48000 in 4/4 at 120.
const PositionAtom rolling{.frame = 48000,
                           .speed = 1,
                           .bar = 0,
                           .barBeat = 0,
                           .beatsPerBar = 4,
                           .beatUnit = 4,
                           .beatsPerMinute = 120};

TEST(LV2Plugin, PositionsBecomeTheTransportTheUnitRecords) {
    using Event = Monitor::TransportEvent;
    const struct Case {
        const char* name;
        std::vector<Block> blocks;
        // What the tap should hold after all blocks: one event for each start, stop or jump. A
        // position that merely carries on, or changes only tempo and metre, adds none. Values the
        // host never sent are expected as 0, as with the metre in the last case.
        std::vector<Event> events;
        // Moves on even when no event is recorded. A start at frame 200 has played 824 frames by
        // the end of the second block, at 1024, so the song stands at 48824. While stopped, the
        // time advances and the song frame does not.
        std::optional<Event> latest;  // at the end of the last cycle
    } cases[] = {
        {"no position ever", {{512, {}}, {512, {}}}, {}, std::nullopt},
        {"start, then rolling on across blocks and the 4096-frame split",
         {{512, {{0, rolling}}}, {512, {}}, {8192, {}}},
         {{0, 48000, true, false, false, 120, 4, 4}},
         Event{9216, 48000 + 9216, true, false, false, 120, 4, 4}},
        {"a start in the middle of a block",
         {{512, {{200, rolling}}}, {512, {}}},
         {{200, 48000, true, false, false, 120, 4, 4}},
         Event{1024, 48000 + 824, true, false, false, 120, 4, 4}},
        {"stop",
         {{512, {{0, rolling}}}, {512, {{100, {.speed = 0}}}}, {512, {}}},
         {{0, 48000, true, false, false, 120, 4, 4},
          {612, 48000 + 612, false, false, false, 120, 4, 4}},
         Event{1536, 48612, false, false, false, 120, 4, 4}},
        {"locate while rolling",
         {{512, {{0, rolling}}}, {512, {{100, {.frame = 96000, .speed = 1}}}}},
         {{0, 48000, true, false, false, 120, 4, 4}, {612, 96000, true, false, false, 120, 4, 4}},
         Event{1024, 96412, true, false, false, 120, 4, 4}},
        {"tempo and metre change without a jump",
         {{512, {{0, rolling}}},
          {512, {{0, {.beatsPerBar = 6, .beatUnit = 8, .beatsPerMinute = 90}}}}},
         {{0, 48000, true, false, false, 120, 4, 4}},
         Event{1024, 49024, true, false, false, 90, 6, 8}},
        {"stopped from the start: the position stays",
         {{512, {{0, {.frame = 1000, .speed = 0, .beatsPerMinute = 100}}}}, {4096, {}}},
         {{0, 1000, false, false, false, 100, 0, 0}},
         Event{4608, 1000, false, false, false, 100, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, so times count from 0 and no earlier transport carries
        // over.
        Instance instance(2);
        auto& plugin = *instance.plugin;
        SequenceBuffer control(instance.urids);
        plugin.connect(4, control.data());
        plugin.activate();
        // Read after activation but before any run, to show that activating alone records nothing.
        const auto start = instance.tap().latest();
        for (const auto& block : c.blocks) {
            Ports ports(plugin, block.frames, true);
            // Written for every block, even with no positions: otherwise the plug-in would read
            // the last block's events again, and a start would repeat at 512.
            control.write(block.positions);
            plugin.run(block.frames);
        }
        EXPECT_EQ(start, std::nullopt);
        EXPECT_EQ(instance.tap().drain(), c.events);
        EXPECT_EQ(instance.tap().latest(), c.latest);
        plugin.deactivate();
    }
}

// An activation starts from nothing the last one knew: a host that sends no position after it
// is a host without transport, not one still rolling from where it was.
TEST(LV2Plugin, ActivatingAgainForgetsTheLastActivationsTransport) {
    Instance instance(2);
    auto& plugin = *instance.plugin;
    SequenceBuffer control(instance.urids);
    plugin.connect(4, control.data());
    // The second activation runs two blocks without positions. Had the rolling state survived, the
    // latest transport would move on with them.
    const std::vector<std::vector<Block>> activations{{{512, {{0, rolling}}}},
                                                      {{512, {}}, {512, {}}}};
    std::optional<Monitor::TransportEvent> latest;
    for (std::size_t a = 0; a < activations.size(); ++a) {
        plugin.activate();
        for (const auto& block : activations[a]) {
            Ports ports(plugin, block.frames, true);
            control.write(block.positions);
            plugin.run(block.frames);
        }
        // The first activation rolled; the second records nothing at all.
        EXPECT_EQ(instance.tap().drain().empty(), a == 1);
        // Kept from the first activation, so that the second must leave it exactly as it was.
        if (a == 0) latest = instance.tap().latest();
        EXPECT_EQ(instance.tap().latest(), latest);
        plugin.deactivate();
    }
}

TEST(LV2Plugin, WithoutAURIDMapPositionsAreIgnoredAndAudioPasses) {
    Instance instance(2, false);
    auto& plugin = *instance.plugin;
    URIDMap hostMap;  // the host's own URIDs, which the plug-in never learnt
    SequenceBuffer control(hostMap);
    plugin.connect(4, control.data());
    plugin.activate();
    Ports ports(plugin, 512, false);
    // The same position gives a start event at frame 0 when the plug-in has the map, so an empty
    // tap here comes from the missing map and not from the input.
    control.write({{0, rolling}});
    plugin.run(512);
    EXPECT_EQ(ports.out, ports.in);
    EXPECT_EQ(instance.tap().latest(), std::nullopt);
    plugin.deactivate();
}

}  // namespace
}  // namespace HostTesting
