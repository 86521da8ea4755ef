#include "Monitor/audio/RenderCadence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Monitor::RenderCadence;
using Duration = RenderCadence::Duration;

// A host that publishes `period` frames per cycle (in pieces when `pieces` > 1, rendered back to
// back), each cycle `jitter` late at most, its clock `ppm` off the sender's, and a send loop as
// AudioSender runs it, on virtual time: how often it wakes, and how long after each publish it
// first sees a packet complete, once settled (a change of period comes halfway).
struct HostRun {
    std::uint64_t period = 256;
    double rate = 48000;
    Duration jitter = 0us;
    double ppm = 0;
    int pieces = 1;
    std::uint64_t secondPeriod = 0;  // the host's period after the first half, when not 0
    bool stopsHalfway = false;
};

struct Outcome {
    double wakeupsPerCycle = 0;  // over the last quarter
    Duration worstDelay{0};      // publish to first seen, over the last quarter
    double idleWakeupsPerSecond = 0;
};

Outcome simulate(const HostRun& host, Duration length = 4s) {
    struct Publish {
        Duration at;
        std::uint64_t written;
    };
    std::vector<Publish> publishes;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> late(0, host.jitter.count());
    std::uint64_t written = 0;
    for (Duration grid{0}; grid < length;) {
        const auto period =
            host.secondPeriod != 0 && grid >= length / 2 ? host.secondPeriod : host.period;
        if (host.stopsHalfway && grid >= length / 2) break;
        const auto cycle = Duration(static_cast<std::int64_t>(static_cast<double>(period) * 1e9 /
                                                              host.rate * (1 + host.ppm / 1e6)));
        grid += cycle;
        const auto at = grid + Duration(late(random));
        for (int piece = 0; piece < host.pieces; ++piece) {
            written += period / static_cast<std::uint64_t>(host.pieces);
            publishes.push_back({at + piece * 1us, written});
        }
    }
    const auto writtenAt = [&](Duration t) {
        std::uint64_t w = 0;
        for (const auto& p : publishes) {
            if (p.at > t) break;
            w = p.written;
        }
        return w;
    };

    const RenderCadence::Time origin{};
    RenderCadence cadence(0, static_cast<std::uint32_t>(host.rate), origin);
    std::uint64_t next = 0;
    std::size_t firstUnseen = 0;
    Outcome outcome;
    std::int64_t wakeups = 0, idleWakeups = 0;
    const auto half = length / 2, lastQuarter = length * 3 / 4;
    Duration t{0};
    while (t < length) {
        const auto w = writtenAt(t);
        cadence.saw(w, origin + t);
        if (t >= lastQuarter) ++wakeups;
        if (host.stopsHalfway && t >= half + 100ms) ++idleWakeups;
        for (; firstUnseen < publishes.size() && publishes[firstUnseen].at <= t; ++firstUnseen) {
            const auto before = firstUnseen == 0 ? 0 : publishes[firstUnseen - 1].written;
            const bool completesAPacket = publishes[firstUnseen].written / 128 > before / 128;
            if (completesAPacket && publishes[firstUnseen].at >= lastQuarter)
                outcome.worstDelay = std::max(outcome.worstDelay, t - publishes[firstUnseen].at);
        }
        bool sent = false;
        while (next + 128 <= w) {
            next += 128;
            sent = true;
        }
        if (sent) cadence.saw(w, origin + t);  // the loop reads the ring again at once
        const auto sleep = cadence.wait(next + 128, origin + t);
        EXPECT_GT(sleep, 0us);
        t += sleep;
    }
    const auto cycleTime =
        static_cast<double>(host.secondPeriod ? host.secondPeriod : host.period) / host.rate;
    outcome.wakeupsPerCycle =
        static_cast<double>(wakeups) /
        (std::chrono::duration<double>(length - lastQuarter).count() / cycleTime);
    outcome.idleWakeupsPerSecond =
        static_cast<double>(idleWakeups) / std::chrono::duration<double>(half - 100ms).count();
    return outcome;
}

TEST(RenderCadence, WakesAboutOnceACycleSoonAfterEachPublish) {
    struct Case {
        const char* name;
        HostRun host;
        double mostWakeupsPerCycle;
        Duration worstDelay;
    };
    const std::vector<Case> cases = {
        {"64 frames", {.period = 64}, 1.0, 500us},
        {"256 frames", {.period = 256}, 1.3, 500us},
        {"1024 frames", {.period = 1024}, 1.3, 500us},
        {"4096 frames", {.period = 4096}, 1.3, 500us},
        {"44.1 kHz, clock 300 ppm slow", {.period = 512, .rate = 44100, .ppm = 300}, 1.3, 500us},
        {"clock 300 ppm fast", {.period = 256, .ppm = -300}, 1.3, 500us},
        {"300 µs of jitter", {.period = 256, .jitter = 300us}, 1.3, 700us},
        {"cycles in two pieces", {.period = 256, .pieces = 2}, 1.3, 500us},
        {"period grows to 1024", {.period = 256, .secondPeriod = 1024}, 1.3, 500us},
        {"period shrinks to 128", {.period = 1024, .secondPeriod = 128}, 1.3, 500us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = simulate(c.host);
        EXPECT_LE(outcome.wakeupsPerCycle, c.mostWakeupsPerCycle);
        EXPECT_LE(outcome.worstDelay, c.worstDelay)
            << std::chrono::duration_cast<std::chrono::microseconds>(outcome.worstDelay).count()
            << " µs";
    }
}

TEST(RenderCadence, AHostThatStopsRenderingIsPolledSlowly) {
    const auto outcome = simulate({.period = 256, .stopsHalfway = true});
    EXPECT_LE(outcome.idleWakeupsPerSecond, 1000.0 / 4);
}

TEST(RenderCadence, PollsEveryMillisecondUntilACycleIsKnownAndStartsOverOnANewPosition) {
    const RenderCadence::Time origin{};
    RenderCadence cadence(1000, 48000, origin);
    EXPECT_EQ(cadence.wait(1128, origin), RenderCadence::pollUnknown);
    cadence.saw(1000, origin + 1ms);
    cadence.saw(1256, origin + 5ms);
    EXPECT_EQ(cadence.cycleFrames(), 256u);
    // Published at 1 ms at the earliest: the next may come a cycle after that, and a margin.
    EXPECT_NEAR(std::chrono::duration<double>(cadence.wait(1384, origin + 5ms)).count(),
                0.001 + 256.0 / 48000 + 200e-6 - 0.005, 1e-6);
    cadence.saw(10, origin + 6ms);  // a position that went back: a new ring
    EXPECT_FALSE(cadence.cycleFrames().has_value());
}

}  // namespace
