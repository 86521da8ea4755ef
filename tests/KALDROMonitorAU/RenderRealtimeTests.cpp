/*
 * Renders a new audio unit through a test host in each of five buffer layouts and expects no
 * allocations and no locks while it runs. The world, unit, layout, transport and host.allocate()
 * are set up first, because the guard counts from its construction on. Then come 200 cycles of
 * changing size and timeline, three calls with an extra Call argument, and the two counts. The
 * final look at the tap shows that the renders had an effect.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "AllocationGuard.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "Platform/audiounit/AUTestHost.h"

using KALDROMonitorAU::MonitorAudioUnit;
using Platform::AUTestHost;

// The render callback runs on the host's real-time thread: it must not allocate or lock.
TEST(RenderRealtime, RenderingAllocatesAndLocksNothing) {
    // Long enough for the largest cycle below, 4097 frames.
    const std::vector<float> left(4097, 0.25f), right(4097, -0.5f);
    const std::pair<const char*, AUTestHost::Layout> layouts[] = {
        {"stereo interleaved", AUTestHost::stereoInterleaved()},
        {"stereo non-interleaved", AUTestHost::stereoNonInterleaved()},
        {"mono", AUTestHost::mono()},
        {"no buffers", AUTestHost::noBuffers()},
        {"short and missing buffers", {{1, true, 16}, {1, false}, {2}}},
    };
    for (const auto& [name, layout] : layouts) {
        TestSupport::LinkWorld world;
        auto unit = MonitorAudioUnit::make({Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
                                           Platform::AudioComponentInstantiationOptionsNone,
                                           world.collaborators());
        ASSERT_TRUE(unit);
        AUTestHost host(**unit);
        host.setLayout(layout);
        host.offerTransport(AUTestHost::TransportState{
            true, Platform::AUHostTransportStateMoving | Platform::AUHostTransportStateCycling, 0});
        host.offerMusical(AUTestHost::MusicalContext{});
        ASSERT_TRUE(host.allocate());

        TestSupport::AllocationGuard guard;
        const double notANumber = std::numeric_limits<double>::quiet_NaN();
        for (int cycle = 0; cycle < 200; ++cycle) {
            // Five sizes against position cases that repeat every 7 cycles: 35 cycles pair each
            // size with each case, including the empty cycle.
            const std::uint32_t sizes[] = {64, 512, 4096, 4097, 0};
            const std::uint32_t frames = sizes[cycle % 5];
            ASSERT_EQ(host.render(frames, left.data(), right.data()), 0) << name;
            // Locates, odd metres and positions the unit must refuse, between plain cycles.
            host.transport().samplePosition =
                cycle % 7 == 0 ? notANumber : host.transport().samplePosition + frames;
            // Adding frames to NaN gives NaN again, so the cycle after each NaN sets a real
            // position. Cycle 1 sets 100000, and cycle 2 adds its 4096 frames to make 104096.
            if (cycle % 7 == 1) host.transport().samplePosition = 100000.0 * cycle;
            host.musical().numerator = cycle % 3 == 0 ? 1e9 : 7.9;
            host.musical().tempo = cycle % 4 == 0 ? notANumber : 120;
        }
        for (const AUTestHost::Call failing :
             {AUTestHost::Call{1, true, 0}, AUTestHost::Call{0, false, 0},
              AUTestHost::Call{0, true, -50}}) {
            host.render(512, left.data(), right.data(), failing);
        }
        // Read before drain(), so that its own work is not counted.
        EXPECT_EQ(guard.allocations(), 0u) << name;
        EXPECT_EQ(guard.locks(), 0u) << name;
        EXPECT_GT((*unit)->tap()->drain().size(), 0u);
    }
}
