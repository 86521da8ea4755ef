// The receiving side's costs, each per call beside a memcpy of the same bytes in the same run:
// - JitterBuffer.pull of 240 frames (5 ms at 48 kHz) with 250 ms of 128-frame packets held;
// - JitterBuffer.insert of one 128-frame stereo packet into such a buffer;
// - SongWaveform.add of one second of 48 kHz stereo.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "CopyBaseline.h"
#include "Monitor/receive/JitterBuffer.h"
#include "Monitor/receive/SongWaveform.h"
#include "RatioReporter.h"

using Monitor::AudioPacket;
using Monitor::JitterBuffer;

namespace {

constexpr std::int64_t heldFrames = 12000;  // 250 ms at 48 kHz

// Builds a 128-frame packet: 256 interleaved samples for two channels. The sequence is widened
// before multiplying, so the position can't wrap at 32 bits; sequence 3 starts at frame 384.
AudioPacket packetAt(std::uint32_t sequence) {
    AudioPacket p;
    p.channels = 2;
    p.sampleRate = 48000;
    p.streamID = 1;
    p.sequence = sequence;
    p.samplePosition = std::uint64_t{sequence} * 128;
    p.samples.assign(256, 0.25f);
    return p;
}

// A playing buffer that holds about 250 ms; `next` is the next sequence to insert.
JitterBuffer heldBuffer(std::uint32_t& next) {
    JitterBuffer::Config config;
    config.targetLatencyFrames = heldFrames;
    config.maxLatencyFrames = heldFrames * 4;
    config.nack.maxAttempts = 3;
    config.trimWindowFrames = 4800;
    JitterBuffer buffer(config);
    // Fills one packet beyond the target. If each insert adds 128 frames, 95 packets make 12,160,
    // the first total not below 12,128, and `next` ends at 95.
    for (next = 0; buffer.bufferedFrames() < heldFrames + 128; ++next)
        buffer.insert(packetAt(next));
    return buffer;
}

// Times the callable alone, so the benchmarks can restore the buffer's level between measurements
// without that work being counted.
template <class Work>
double seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each pull takes 240 frames, not a whole number of packets, so the refill adds one or two as
// needed. This keeps every pull working on a similarly full buffer.
void BM_JitterPull240(benchmark::State& state) {
    std::uint32_t next = 0;
    auto buffer = heldBuffer(next);
    for (auto _ : state) {
        state.SetIterationTime(seconds([&] { benchmark::DoNotOptimize(buffer.pull(240)); }));
        while (buffer.bufferedFrames() < heldFrames)
            buffer.insert(packetAt(next++));  // untimed refill
    }
}

void BM_JitterInsert128(benchmark::State& state) {
    std::uint32_t next = 0;
    auto buffer = heldBuffer(next);
    for (auto _ : state) {
        // Built before the clock starts and then moved in, so the packet's allocation and fill
        // stay out of the result.
        auto packet = packetAt(next++);
        state.SetIterationTime(
            seconds([&] { benchmark::DoNotOptimize(buffer.insert(std::move(packet))); }));
        // Drains what the insert added; otherwise the buffer would grow with the iteration count.
        while (buffer.bufferedFrames() > heldFrames + 128)
            benchmark::DoNotOptimize(buffer.pull(128));  // untimed
    }
}

// Adds the same sawtooth second at advancing song positions. The size passed counts the samples of
// both channels, 96,000 for 48,000 frames.
void BM_SongWaveformAddOneSecond(benchmark::State& state) {
    Monitor::SongWaveform waveform(48000, 1800);
    std::vector<float> samples(2 * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    std::int64_t song = 0;
    for (auto _ : state) {
        waveform.add(song, samples.data(), samples.size(), 2, 0, 48000, false);
        // Returns to 0 after 1700 seconds, so the position stays bounded however many iterations
        // run. Later rounds add over positions already covered.
        song = (song + 48000) % (1700 * 48000);
    }
}

// The callers pass the bytes their counterpart handles as floats: 1,920 for a pull, 1,024 for a
// packet and 384,000 for a second.
void copyBytes(benchmark::State& state, std::size_t bytes) {
    Bench::copyBaseline(state, nullptr, bytes);
}
void BM_MemcpyPullBytes(benchmark::State& state) {
    copyBytes(state, 240 * 2 * sizeof(float));
}
void BM_MemcpyPacketBytes(benchmark::State& state) {
    copyBytes(state, 128 * 2 * sizeof(float));
}
void BM_MemcpyOneSecond(benchmark::State& state) {
    copyBytes(state, 48000 * 2 * sizeof(float));
}

// Manual time makes the library report only what SetIterationTime was given, and adds
// "/manual_time" to the run's name.
BENCHMARK(BM_JitterPull240)->UseManualTime();
BENCHMARK(BM_MemcpyPullBytes);
BENCHMARK(BM_JitterInsert128)->UseManualTime();
BENCHMARK(BM_MemcpyPacketBytes);
BENCHMARK(BM_SongWaveformAddOneSecond);
BENCHMARK(BM_MemcpyOneSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names must match the reported ones exactly, suffix included, or the pair is skipped. No
    // limits are passed, so the ratios are for information only.
    reporter.printRatios({{"BM_JitterPull240/manual_time", "BM_MemcpyPullBytes"},
                          {"BM_JitterInsert128/manual_time", "BM_MemcpyPacketBytes"},
                          {"BM_SongWaveformAddOneSecond", "BM_MemcpyOneSecond"}});
    benchmark::Shutdown();
    return 0;
}
