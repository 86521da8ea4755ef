// The control protocol's costs, each beside a baseline from the same run:
// - `frame` + `feed` of an "overview" message with 15000 bins and of a "transport" message, in
//   messages per second, beside a memcpy of the same frame's bytes;
// - OverviewBuilder.add over one second of 48 kHz stereo beside a plain sum-of-squares loop
//   over the same samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CopyBaseline.h"
#include "Monitor/control/ControlFramer.h"
#include "Monitor/control/OverviewBuilder.h"
#include "RatioReporter.h"

using Monitor::ControlFramer;
using Monitor::ControlMessage;

namespace {

ControlMessage overviewMessage() {
    Monitor::Overview overview;
    overview.projectName = "Nocturne";
    overview.startSeconds = 0;
    overview.binSeconds = 0.02;
    overview.peaks.resize(15000);
    overview.rms.resize(15000);
    for (std::size_t i = 0; i < 15000; ++i) {
        overview.peaks[i] = static_cast<std::uint8_t>(i * 7);
        overview.rms[i] = static_cast<std::uint8_t>(i * 3);
    }
    return ControlMessage{overview};
}

ControlMessage transportMessage() {
    return ControlMessage{Monitor::Transport{1048576, 2250000, true, 120.0, 4, 4, false}};
}

void frameAndFeed(benchmark::State& state, const ControlMessage& message) {
    ControlFramer framer;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto frame = ControlFramer::frame(message);
        bytes = frame->size();
        auto decoded = framer.feed(*frame);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["messages_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_FrameFeedOverview15000(benchmark::State& state) {
    frameAndFeed(state, overviewMessage());
}
void BM_FrameFeedTransport(benchmark::State& state) {
    frameAndFeed(state, transportMessage());
}

void copyFrame(benchmark::State& state, const ControlMessage& message) {
    const auto frame = *ControlFramer::frame(message);
    Bench::copyBaseline(state, frame.data(), frame.size());
}
void BM_MemcpyOverviewFrame(benchmark::State& state) {
    copyFrame(state, overviewMessage());
}
void BM_MemcpyTransportFrame(benchmark::State& state) {
    copyFrame(state, transportMessage());
}

std::vector<float> oneSecond(float scale) {
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = scale * std::sin(static_cast<float>(i) * 0.01f);
    return samples;
}

void BM_OverviewBuilderOneSecond48kStereo(benchmark::State& state) {
    const auto left = oneSecond(0.5f), right = oneSecond(0.25f);
    const float* channels[] = {left.data(), right.data()};
    for (auto _ : state) {
        Monitor::OverviewBuilder builder(48000, 0.02);
        for (std::int64_t offset = 0; offset < 48000; offset += 512) {
            const float* block[] = {channels[0] + offset, channels[1] + offset};
            builder.add(block, std::min<std::int64_t>(512, 48000 - offset));
        }
        benchmark::DoNotOptimize(builder.peaks().data());
    }
}

void BM_SumOfSquaresOneSecond48kStereo(benchmark::State& state) {
    const auto left = oneSecond(0.5f), right = oneSecond(0.25f);
    for (auto _ : state) {
        double sum = 0;
        for (const auto* channel : {&left, &right}) {
            for (const float x : *channel) sum += static_cast<double>(x) * static_cast<double>(x);
        }
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(BM_FrameFeedOverview15000);
BENCHMARK(BM_MemcpyOverviewFrame);
BENCHMARK(BM_FrameFeedTransport);
BENCHMARK(BM_MemcpyTransportFrame);
BENCHMARK(BM_OverviewBuilderOneSecond48kStereo);
BENCHMARK(BM_SumOfSquaresOneSecond48kStereo);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(
        {{"BM_FrameFeedOverview15000", "BM_MemcpyOverviewFrame"},
         {"BM_FrameFeedTransport", "BM_MemcpyTransportFrame"},
         {"BM_OverviewBuilderOneSecond48kStereo", "BM_SumOfSquaresOneSecond48kStereo"}});
    for (const char* name : {"BM_FrameFeedOverview15000", "BM_FrameFeedTransport"}) {
        std::printf("%s: %.0f messages per second\n", name,
                    reporter.counter(name, "messages_per_second"));
    }
    benchmark::Shutdown();
    return 0;
}
