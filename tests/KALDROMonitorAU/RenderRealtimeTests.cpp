#include <gtest/gtest.h>

#include <vector>

#include "AllocationGuard.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "Platform/audiounit/AUTestHost.h"

using KALDROMonitorAU::MonitorAudioUnit;
using Platform::AUTestHost;

// The render callback runs on the host's real-time thread: it must not allocate or lock.
TEST(RenderRealtime, RenderingAllocatesAndLocksNothing) {
    const std::vector<float> left(4096, 0.25f), right(4096, -0.5f);
    const std::pair<const char*, AUTestHost::Layout> layouts[] = {
        {"stereo interleaved", AUTestHost::stereoInterleaved()},
        {"stereo non-interleaved", AUTestHost::stereoNonInterleaved()},
        {"mono", AUTestHost::mono()},
        {"no buffers", AUTestHost::noBuffers()},
    };
    for (const auto& [name, layout] : layouts) {
        auto unit = MonitorAudioUnit::make({Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
                                           Platform::AudioComponentInstantiationOptionsNone);
        ASSERT_TRUE(unit);
        AUTestHost host(**unit);
        host.setLayout(layout);
        host.offerTransport(AUTestHost::TransportState{
            true, Platform::AUHostTransportStateMoving | Platform::AUHostTransportStateCycling, 0});
        host.offerMusical(AUTestHost::MusicalContext{});
        ASSERT_TRUE(host.allocate());

        TestSupport::AllocationGuard guard;
        for (int cycle = 0; cycle < 200; ++cycle) {
            const std::uint32_t frames = cycle % 3 == 0 ? 64 : cycle % 3 == 1 ? 512 : 4096;
            ASSERT_EQ(host.render(frames, left.data(), right.data()), 0) << name;
            // Every fourth cycle locates, so events are queued as well as snapshots taken.
            host.transport().samplePosition += cycle % 4 == 0 ? 100000 : frames;
        }
        EXPECT_EQ(guard.allocations(), 0u) << name;
        EXPECT_EQ(guard.locks(), 0u) << name;
        EXPECT_GT((*unit)->tap()->drain().size(), 0u);
    }
}
