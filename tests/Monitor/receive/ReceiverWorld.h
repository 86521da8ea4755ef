#pragma once

// A phone's receiver and a plug-in's sender on the simulated runtime and network, with an
// audio output that reads the playback ring 5 ms at a time as a sound card would.

#include <memory>
#include <utility>
#include <vector>

#include "Monitor/receive/AudioReceiver.h"
#include "SimulatedSender.h"

namespace ReceiverTesting {

using Monitor::AudioReceiver;
using State = AudioReceiver::State;
using Stats = AudioReceiver::Stats;

struct ReceiverWorld {
    static constexpr std::uint16_t port = 50000;
    static constexpr std::uint32_t streamID = 7;

    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    std::shared_ptr<Platform::SimulatedNetwork> network =
        std::make_shared<Platform::SimulatedNetwork>();
    Platform::SymmetricKey key = Platform::SymmetricKey::random();
    std::shared_ptr<Monitor::PlaybackRing> ring = std::make_shared<Monitor::PlaybackRing>(16384);
    TestSupport::SimulatedSender sender;
    std::vector<std::pair<State, Stats>> reports;
    std::vector<std::vector<std::uint32_t>> nacks;
    std::vector<Platform::DispatchTime> nackTimes;
    std::shared_ptr<AudioReceiver> receiver;
    // What the audio output heard, frame by frame.
    std::vector<float> left, right;

    explicit ReceiverWorld(std::uint32_t rate = 48000, std::uint8_t channels = 2,
                           double targetMs = 60, bool answerNacks = true,
                           AudioReceiver::Config config = {},
                           std::function<std::int64_t()> outputPeriodFrames = nullptr)
        : sender(*runtime, *network, port, key, streamID, rate, channels) {
        receiver = AudioReceiver::make(
            {"192.0.2.1", port, streamID, rate, key, ring, targetMs, std::nullopt, 2000, nullptr,
             [this, answerNacks](std::uint32_t, std::vector<std::uint32_t> sequences) {
                 nacks.push_back(sequences);
                 nackTimes.push_back(runtime->now());
                 if (answerNacks) sender.nack(sequences);
             },
             [this](const State& state, const Stats& stats) { reports.emplace_back(state, stats); },
             0, std::move(outputPeriodFrames), config,
             [this]() -> std::optional<std::int64_t> { return nextRead_; }},
            {runtime, network, "test"});
    }

    ~ReceiverWorld() {
        // The timer goes first because its handler uses this object. Work still pending after the
        // stop then runs while the members its callbacks write to exist.
        output_.reset();
        receiver->stop();
        runtime->runUntilIdle();
    }

    void advance(double seconds) { runtime->advance(seconds); }

    // Starts reading the ring in real time.
    void listen(std::int64_t framesPerRead = 240) {
        // 240 frames every 5 ms is 48000 a second; a stream at 96000 needs 480 to keep up. Calling
        // listen again replaces the timer.
        output_ = std::make_unique<Platform::DispatchTimer>(
            runtime->makeQueue("test.output"), std::chrono::milliseconds(5),
            std::chrono::milliseconds(5), std::chrono::nanoseconds(0), [this, framesPerRead] {
                std::vector<float> l(static_cast<std::size_t>(framesPerRead)),
                    r(static_cast<std::size_t>(framesPerRead));
                const auto got = reader_.readPlanar(l.data(), r.data(), framesPerRead);
                // Keeps just the frames that came from the ring, so an underrun shows as fewer
                // samples, not as zeros.
                left.insert(left.end(), l.begin(), l.begin() + got);
                right.insert(right.end(), r.begin(), r.begin() + got);
            });
    }

    // Reads `period` frames every period from `phaseSeconds` on, as a sound server's cycle
    // does, saying when it reads next; before each read, what the ring held. Unlike `listen`,
    // `left` and `right` keep what a short read filled with silence.
    void listenInCycles(std::int64_t period, double phaseSeconds) {
        const auto rate = receiver->sampleRate();
        const auto cycle = std::chrono::nanoseconds(period * 1'000'000'000 / rate);
        const auto first = Platform::seconds(phaseSeconds);
        nextRead_ = static_cast<std::int64_t>((runtime->now() + first).nanoseconds);
        output_ = std::make_unique<Platform::DispatchTimer>(
            runtime->makeQueue("test.output"), first, cycle, std::chrono::nanoseconds(0),
            [this, period, cycle] {
                const auto now = runtime->now();
                queuedBeforeRead.push_back(ring->queuedFrames());
                readTimes.push_back(now);
                // A stalled cycle reads nothing; the next one takes both periods at once.
                const auto index = readTimes.size() - 1;
                if (stalledRead && index == *stalledRead) return;
                const auto frames = stalledRead && index == *stalledRead + 1 ? 2 * period : period;
                std::vector<float> l(static_cast<std::size_t>(frames)),
                    r(static_cast<std::size_t>(frames));
                // Silence where the ring ran short, too: a read's frames start at its index.
                reader_.readPlanar(l.data(), r.data(), frames);
                left.insert(left.end(), l.begin(), l.end());
                right.insert(right.end(), r.begin(), r.end());
                nextRead_ = static_cast<std::int64_t>((now + cycle).nanoseconds);
            });
    }
    std::optional<std::size_t> stalledRead;
    std::vector<std::int64_t> queuedBeforeRead;
    std::vector<Platform::DispatchTime> readTimes;

    // Before the first report this gives default values, so check reports when the difference
    // matters.
    Stats lastStats() const { return reports.empty() ? Stats{} : reports.back().second; }

  private:
    Monitor::PlaybackRingReader reader_ = ring->reader();
    std::unique_ptr<Platform::DispatchTimer> output_;
    std::optional<std::int64_t> nextRead_;  // set on the output's queue, read on the receiver's
};

}  // namespace ReceiverTesting
