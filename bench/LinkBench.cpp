// The link controller's CPU per second of audio, beside the audio sender's in the same run: a
// unit rendering 48 kHz stereo in real time, a companion keeping its status fresh, and no phone
// (the link's own work: heartbeat, 50 ms transport tick, registry writes) or one paired phone
// subscribed and listening (adding the control host's messages to it: ten transport messages
// a second, pings). The link's queue and its control host share one runtime whose workers are
// named "link-bench"; the sender's send and subscribe threads are its own. Per-thread CPU comes
// from /proc/self/task/*/schedstat, in nanoseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "FakeCompanion.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "PhoneClient.h"
#include "Platform/audiounit/AUTestHost.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/ThreadName.h"
#include "Platform/foundation/WallClock.h"
#include "Platform/network/AsioNetwork.h"
#include "RatioReporter.h"
#include "ThreadCPU.h"

namespace {

using Bench::cpuByThreadName;
using Bench::cpuOf;

// Runs one setup for phones 0 or 1, lets it settle, then takes per-thread CPU totals before and
// after a ten-second sleep. The benchmark thread does no work in between, so the differences
// belong to the threads it started. Whatever is built here is also torn down here, in an order
// that matters.
void BM_LinkSecondAt48k(benchmark::State& state) {
    const bool withPhone = state.range(0) > 0;
    TestSupport::LinkWorld world;
    Platform::ThreadedRuntime::Settings linkSettings;
    linkSettings.threadLabel = "link-bench";
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(linkSettings);
    auto network = std::make_shared<Platform::AsioNetwork>(runtime);
    // The phone's client gets a runtime with a label of its own, so its work isn't booked under
    // "link-bench".
    Platform::ThreadedRuntime::Settings phoneSettings;
    phoneSettings.threadLabel = "phone";
    auto phoneRuntime = std::make_shared<Platform::ThreadedRuntime>(phoneSettings);
    auto phoneNetwork = std::make_shared<Platform::AsioNetwork>(phoneRuntime);

    auto collaborators = world.collaborators();
    // Only the runtime and network are replaced, so the link's work lands on the labelled workers
    // and real sockets. The other collaborators still come from the test world.
    collaborators.runtime = runtime;
    collaborators.network = network;
    // One random key goes into both trust stores, so the two ends already share it before the
    // phone connects and no pairing step is needed.
    const auto key = Platform::SymmetricKey::random();
    (void)world.trustStore->save(key, "iphone-bench");
    auto phoneStore = std::make_shared<Monitor::InMemoryPairingTrustStore>();
    (void)phoneStore->save(key, "mac-TEST");

    // Ends the companion, render and listen loops alike. It is declared outside the inner block
    // because the companion outlives the unit.
    std::atomic<bool> running{true};
    std::thread companion([&] {
        Platform::setCurrentThreadName("companion");
        TestSupport::FakeCompanion fake(world.registry, Platform::wallClockNow);
        while (running) {
            fake.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    {
        // The unit and its host live in an inner scope, so they are destroyed while the runtimes
        // and the companion's registry still exist.
        auto unit = std::move(*KALDROMonitorAU::MonitorAudioUnit::make(
            {Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
            Platform::AudioComponentInstantiationOptionsNone, collaborators));
        Platform::AUTestHost host(*unit);
        (void)host.setFormat(*Platform::AudioFormat::standard(48000, 2));
        host.offerTransport(
            Platform::AUTestHost::TransportState{true, Platform::AUHostTransportStateMoving});
        host.offerMusical(Platform::AUTestHost::MusicalContext{});
        (void)host.allocate();
        // Stands in for the host's real-time thread. Each deadline is 128 frames after the last
        // one, 2,666,666 ns, not after the current time, so a late block is caught up and the rate
        // holds.
        std::thread render([&] {
            Platform::setCurrentThreadName("render");
            std::vector<float> left(128, 0.25f), right(128, -0.25f);
            auto next = std::chrono::steady_clock::now();
            while (running) {
                host.render(128, left.data(), right.data());
                // Moved on after each render, so the next block starts where this one ended.
                host.transport().samplePosition += 128;
                next += std::chrono::nanoseconds(1'000'000'000LL * 128 / 48000);
                std::this_thread::sleep_until(next);
            }
        });

        // Zero means not listening yet. The wait happens without a phone too, so both cases are
        // measured from a listening host.
        std::uint16_t port = 0;
        while (port == 0) {
            const auto snapshot = unit->link().host()->snapshot();
            if (const auto* listening =
                    snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>()) {
                port = listening->port;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stays empty for phones:0, and the later steps test it.
        std::optional<TestSupport::PhoneClient> phone;
        if (withPhone) {
            phone.emplace(phoneNetwork, phoneRuntime->makeQueue("phone"), port, "iphone-bench",
                          phoneStore);
        }
        std::atomic<std::uint64_t> packets{0};
        // Without a phone the loop condition fails at once and the thread ends, yet it can still
        // be joined below.
        std::thread listen([&] {
            Platform::setCurrentThreadName("phone-audio");
            // Set two seconds back so that the first pass subscribes immediately. After that the
            // subscription is renewed once more than a second has passed.
            auto lastSubscribe = std::chrono::steady_clock::now() - std::chrono::seconds(2);
            while (running && phone) {
                if (std::chrono::steady_clock::now() - lastSubscribe > std::chrono::seconds(1)) {
                    phone->subscribe();
                    lastSubscribe = std::chrono::steady_clock::now();
                }
                if (phone->receivePacket(std::chrono::milliseconds(100))) ++packets;
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // paired, subscribed, steady

        double link = 0, sender = 0, wall = 0;
        // Read after the settling time, so packets from the warm-up don't count towards the rate.
        const auto packetsBefore = packets.load();
        for (auto _ : state) {
            const auto before = cpuByThreadName();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const auto after = cpuByThreadName();
            // The measured length is used instead of the nominal ten seconds, because a sleep can
            // overrun.
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Nanoseconds become seconds here. For example, 20,000,000 ns over a 10 s wall time is
            // 0.02 s, reported below as 0.2 % of one core.
            link += (cpuOf(after, "link-bench") - cpuOf(before, "link-bench")) * 1e-9;
            // The sender's cost is the sum of its two threads, each as its own difference.
            sender += (cpuOf(after, "monitor.send") - cpuOf(before, "monitor.send") +
                       cpuOf(after, "subscribe") - cpuOf(before, "subscribe")) *
                      1e-9;
            wall += seconds;
            state.SetIterationTime(seconds);
        }
        state.counters["link_cpu_percent"] = 100.0 * link / wall;
        state.counters["sender_cpu_percent"] = 100.0 * sender / wall;
        // A sender that used no CPU gives -1 instead of a division by zero.
        state.counters["link_per_sender"] = sender > 0 ? link / sender : -1;
        state.counters["packets_per_second"] =
            static_cast<double>(packets.load() - packetsBefore) / wall;

        // The flag must fall before the joins, or they would never return. The listener is joined
        // before the phone is cancelled, and the render thread before the host is deallocated,
        // because each uses that object until it ends.
        running = false;
        listen.join();
        render.join();
        if (phone) phone->cancel();
        host.deallocate();
    }
    // Joined only after the unit is gone. The companion may still be in its 500 ms sleep, so this
    // can take that long.
    companion.join();
    // Let the link's last blocks run before the runtimes go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// One iteration is already ten seconds, so the count is fixed to keep the library from choosing
// more. The argument's name becomes part of the run's name, which main looks up.
BENCHMARK(BM_LinkSecondAt48k)
    ->ArgName("phones")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These are prefixes: the library appends further parts to the name, and counter() matches the
    // beginning. A run that was filtered out prints -1. The target is only printed and doesn't
    // affect the exit code.
    for (const char* run : {"BM_LinkSecondAt48k/phones:0", "BM_LinkSecondAt48k/phones:1"}) {
        std::printf("%s: link %.3f %% of one core, sender %.3f %% (link target: under 0.2 %%)\n",
                    run, reporter.counter(run, "link_cpu_percent"),
                    reporter.counter(run, "sender_cpu_percent"));
    }
    benchmark::Shutdown();
    return 0;
}
