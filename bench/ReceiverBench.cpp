// The audio receiver on real loopback beside the sender in the same run: the real sender fed
// in real time by a render thread, the receiver on a runtime of its own whose workers are named
// "receive-bench", an output thread reading the playback ring as a sound card would.
// - CPU per second of 48 kHz stereo of the receiver's threads, of the sender's, and of a
//   thread that only wakes as often as the receiver has to (the floor of its schedule), from
//   /proc/self/task/*/schedstat (target: receiver ≤ 0.5 % of one core);
// - latency from the render thread's publish to the frame's arrival in the playback ring
//   (watched on the ring's written counter), median and 99th percentile, beside the configured
//   jitter target (goal: p99 ≤ target + 3 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioSender.h"
#include "Monitor/receive/AudioReceiver.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/ThreadName.h"
#include "Platform/network/AsioNetwork.h"
#include "RatioReporter.h"
#include "ThreadCPU.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double targetMs = 20;

using Bench::cpuByThreadName;
using Bench::cpuOf;

float sampleAt(std::uint64_t frame) {
    return static_cast<float>(frame % 4000037 + 1);  // never 0: silence is never a frame
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ReceiverSecondAt48k(benchmark::State& state) {
    const auto phone = Platform::UUID::random();
    const auto key = Platform::SymmetricKey::random();
    auto ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    Monitor::AudioSender sender(ring, 7, 48000, 2, 128, [&] {
        return Monitor::AudioSender::Keys{{phone, key}};
    });
    const auto port = sender.start();
    if (!port) {
        state.SkipWithError("the sender did not start");
        return;
    }
    Platform::ThreadedRuntime::Settings settings;
    settings.threadLabel = "receive-bench";
    settings.baseWorkers = 1;  // one thread wakes per event: no hand-offs between workers
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(settings);
    auto network = std::make_shared<Platform::AsioNetwork>(runtime);
    auto playback = std::make_shared<Monitor::PlaybackRing>(16384);
    std::mutex lock;
    std::optional<Monitor::AudioReceiver::Stats> last;  // guarded by lock
    auto receiver = Monitor::AudioReceiver::make(
        {"127.0.0.1", *port, 7, 48000, key, playback, targetMs, std::nullopt, 2000, nullptr,
         [&](std::uint32_t stream, std::vector<std::uint32_t> sequences) {
             sender.retransmit(phone, stream, sequences);
         },
         [&](const Monitor::AudioReceiver::State&, const Monitor::AudioReceiver::Stats& stats) {
             std::lock_guard guard(lock);
             last = stats;
         }},
        {runtime, network, "bench"});
    receiver->start();

    // Publish times by the stream position the block ends at.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> published;  // guarded by lock
    // Arrivals: the ring's written count and when it was seen.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;  // ring index, stream position
    std::atomic<bool> running{true};

    std::thread render([&] {
        Platform::setCurrentThreadName("render");
        auto writer = ring->writer();
        std::vector<float> left(128), right(128);
        auto next = Clock::now();
        while (running) {
            const auto start = writer.begin();
            for (std::uint64_t i = 0; i < 128; ++i) left[i] = right[i] = sampleAt(start + i);
            writer.copyStereo(left.data(), right.data(), 1, 128, start);
            writer.publish(start + 128);
            {
                std::lock_guard guard(lock);
                published.emplace_back(start + 128, Clock::now());
            }
            next += std::chrono::nanoseconds(1'000'000'000LL * 128 / 48000);
            std::this_thread::sleep_until(next);
        }
    });
    auto reader = playback->reader();
    std::thread output([&] {
        Platform::setCurrentThreadName("output");
        std::vector<float> left(240), right(240);
        std::uint64_t index = 0;
        auto next = Clock::now();
        while (running) {
            const auto got = reader.readPlanar(left.data(), right.data(), 240);
            for (std::int64_t i = 0; i < got && !first; ++i) {
                if (left[static_cast<std::size_t>(i)] != 0) {
                    first.emplace(
                        index + static_cast<std::uint64_t>(i),
                        static_cast<std::uint64_t>(left[static_cast<std::size_t>(i)]) - 1);
                }
            }
            index += static_cast<std::uint64_t>(got);
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    });
    std::thread watcher([&] {
        Platform::setCurrentThreadName("watcher");
        std::uint64_t seen = 0;
        while (running) {
            const auto written = reader.counters[0].load(std::memory_order_acquire);
            if (written != seen) {
                arrivals.emplace_back(written, Clock::now());
                seen = written;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // The floor: a thread that only wakes as often as the receiver must (a packet every
    // 2.67 ms, the pump every 5 ms, housekeeping every 20 ms) and does nothing.
    std::thread wakeups([&] {
        Platform::setCurrentThreadName("wakeups");
        auto packet = Clock::now(), pump = packet, tick = packet;
        while (running) {
            const auto next = std::min({packet, pump, tick});
            std::this_thread::sleep_until(next);
            if (next == packet) packet += std::chrono::nanoseconds(1'000'000'000LL * 128 / 48000);
            if (next == pump) pump += std::chrono::milliseconds(5);
            if (next == tick) tick += std::chrono::milliseconds(20);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // subscribed and steady

    double receiving = 0, sending = 0, floor = 0, wall = 0;
    for (auto _ : state) {
        const auto before = cpuByThreadName();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto after = cpuByThreadName();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        receiving += (cpuOf(after, "receive-bench") - cpuOf(before, "receive-bench")) * 1e-9;
        sending += (cpuOf(after, "monitor.send") - cpuOf(before, "monitor.send") +
                    cpuOf(after, "subscribe") - cpuOf(before, "subscribe")) *
                   1e-9;
        floor += (cpuOf(after, "wakeups") - cpuOf(before, "wakeups")) * 1e-9;
        wall += seconds;
        state.SetIterationTime(seconds);
    }
    running = false;
    wakeups.join();
    render.join();
    output.join();
    watcher.join();
    receiver->stop();
    sender.stop();

    // Each published block's last frame: when did the ring first hold it?
    std::vector<double> latencies;
    if (first) {
        const auto [firstIndex, firstPosition] = *first;
        std::size_t a = 0;
        for (const auto& [end, at] : published) {
            if (end <= firstPosition + 1) continue;
            const auto needed = firstIndex + (end - firstPosition);  // ring frames written
            while (a < arrivals.size() && arrivals[a].first < needed) ++a;
            if (a == arrivals.size()) break;
            latencies.push_back(
                std::chrono::duration<double, std::milli>(arrivals[a].second - at).count());
        }
    }
    state.counters["receiver_cpu_percent"] = 100.0 * receiving / wall;
    state.counters["sender_cpu_percent"] = 100.0 * sending / wall;
    state.counters["receiver_per_sender"] = sending > 0 ? receiving / sending : -1;
    state.counters["wakeups_cpu_percent"] = 100.0 * floor / wall;
    state.counters["receiver_per_wakeups"] = floor > 0 ? receiving / floor : -1;
    state.counters["latency_median_ms"] = percentile(latencies, 0.5);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["target_ms"] = targetMs;
    state.counters["blocks_measured"] = static_cast<double>(latencies.size());
    std::lock_guard guard(lock);
    if (last) {
        state.counters["nacks_sent"] = static_cast<double>(last->nacksSent);
        state.counters["gap_frames"] = static_cast<double>(last->gapFrames);
    }
}

BENCHMARK(BM_ReceiverSecondAt48k)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* run = "BM_ReceiverSecondAt48k";
    std::printf(
        "receiver %.3f %% of one core, sender %.3f %%, bare wakeups at the receiver's rate "
        "%.3f %% (receiver target: at most 0.5 %%)\n"
        "publish to playback ring: median %.2f ms, p99 %.2f ms, target %.0f ms "
        "(p99 over target: %.2f ms; goal at most 3)\n",
        reporter.counter(run, "receiver_cpu_percent"), reporter.counter(run, "sender_cpu_percent"),
        reporter.counter(run, "wakeups_cpu_percent"), reporter.counter(run, "latency_median_ms"),
        reporter.counter(run, "latency_p99_ms"), targetMs,
        reporter.counter(run, "latency_p99_ms") - targetMs);
    benchmark::Shutdown();
    return 0;
}
