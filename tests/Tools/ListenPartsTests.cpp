#include <gtest/gtest.h>

#include "Discovery.h"
#include "Display.h"
#include "ListenSession.h"
#include "Monitor/receive/JitterBuffer.h"
#include "StreamWatch.h"

namespace KaldroListen {
namespace {

TEST(ListenDisplay, SongPositionsAsBarsAndBeats) {
    // The position is counted in beats of the denominator and rounded down, also below zero. 24000
    // samples at 48 kHz and 120 bpm are one quarter, so two eighths in 6/8: the third beat, "1:3".
    // Sample -96001 lies just before beat -4, so it falls in beat -5, the last one of the bar
    // shown as -1.
    struct Case {
        std::int64_t songSample;
        double tempo;
        std::int64_t numerator, denominator;
        const char* expected;
    } cases[] = {
        {0, 120, 4, 4, "1:1"},       {24000, 120, 4, 4, "1:2"},  // half a second at 120: one beat
        {96000, 120, 4, 4, "2:1"},                               // four beats
        {24000, 120, 6, 8, "1:3"},                               // eighths: two per quarter
        {-24000, 120, 4, 4, "0:4"},                              // the count-in before the song
        {-96001, 120, 4, 4, "-1:4"},
    };
    for (const auto& c : cases) {
        Monitor::Transport t;
        t.songSample = c.songSample;
        t.tempo = c.tempo;
        t.timeSignatureNumerator = c.numerator;
        t.timeSignatureDenominator = c.denominator;
        EXPECT_EQ(Display::barsAndBeats(t, 48000), c.expected) << c.songSample;
    }
    // A transport with nothing filled in gives no position at all, rather than "1:1".
    Monitor::Transport unknown;
    EXPECT_EQ(Display::barsAndBeats(unknown, 48000), std::nullopt);
}

TEST(ListenDisplay, AReportAfterAStopIsOneReportNotOneForEverySecondMissed) {
    using namespace std::chrono_literals;
    const ReportSchedule::Clock::time_point start{};
    ReportSchedule reports(1s, start);
    EXPECT_TRUE(reports.due(start));
    EXPECT_FALSE(reports.due(start + 999ms));
    EXPECT_TRUE(reports.due(start + 1010ms));
    EXPECT_TRUE(reports.due(start + 2000ms)) << "the cadence holds: no drift from late wakes";
    // Stopped for a minute, then continued.
    EXPECT_TRUE(reports.due(start + 62500ms));
    // The late report at 62.5 s starts a new cadence from itself: the missed seconds are dropped
    // and the next report is due at 63.5 s, not at 63 s.
    EXPECT_FALSE(reports.due(start + 62510ms));
    EXPECT_FALSE(reports.due(start + 63400ms));
    EXPECT_TRUE(reports.due(start + 63500ms));
}

TEST(ListenDiscovery, NamesFromTheNetworkArePrintedWithoutControlCharacters) {
    EXPECT_EQ(printable("Studio"), "Studio");
    EXPECT_EQ(printable("スタジオ A"), "スタジオ A");
    EXPECT_EQ(printable("evil\x1b[2J\nkaldro-listen: fake"), "evil?[2J?kaldro-listen: fake");
    // The explicit length 4 keeps the embedded NUL and what follows it; built from the bare
    // literal, the string would end after "a".
    EXPECT_EQ(printable(std::string("a\0b\x7f", 4)), "a?b?");
}

// Ten minutes of a sender whose clock runs 50 ppm fast (30 ms over the run) into the listener's
// jitter buffer, pulled 256 frames at a time on the output's clock: the latency it buffers.
std::pair<std::int64_t, std::int64_t> latencyAfterTenMinutes(std::optional<double> slackMs) {
    constexpr double rate = 48000, targetMs = 60;
    auto buffer =
        Monitor::JitterBuffer::fromMilliseconds(targetMs, rate, 250, 2, slackMs, 2000, 2.7);
    // The packet period is shortened by 50 ppm while the pulls keep the nominal rate. Over 600 s
    // the sender gains 0.03 s, or 1440 frames at 48 kHz.
    const double packetPeriod = 128 / rate / (1 + 50e-6), pullPeriod = 256 / rate;
    double nextPacket = 0, nextPull = 0;
    std::uint32_t sequence = 0;
    std::int64_t lastMinuteMost = 0, skipped = 0;
    while (nextPull < 600) {
        // Both clocks advance in simulated seconds and the earlier event goes first. On a tie the
        // packet is inserted before the pull, so the pull can already use it.
        if (nextPacket <= nextPull) {
            Monitor::AudioPacket packet;
            packet.channels = 2;
            packet.sampleRate = 48000;
            packet.streamID = 1;
            packet.sequence = sequence;
            packet.samplePosition = std::uint64_t{sequence} * 128;
            // 256 samples are 128 frames of two channels, matching the step of `samplePosition`.
            packet.samples.assign(256, 0.5f);
            buffer.insert(std::move(packet));
            ++sequence;
            nextPacket += packetPeriod;
        } else {
            skipped += buffer.pull(256).report.skippedFrames;
            // Only the last minute counts, when the drift has had its full effect; the level is
            // read just after a pull.
            if (nextPull > 540) lastMinuteMost = std::max(lastMinuteMost, buffer.bufferedFrames());
            nextPull += pullPeriod;
        }
    }
    return {lastMinuteMost, skipped};
}

TEST(ListenSession, ItsTrimmingHoldsTheLatencyAgainstADriftingSender) {
    const std::int64_t target = 2880, packet = 128, pull = 256;
    const auto [untrimmed, untrimmedSkips] = latencyAfterTenMinutes(std::nullopt);
    // The drift adds about 1440 frames to the 2880 of the 60 ms target; asking for 1200 leaves
    // some margin.
    EXPECT_GT(untrimmed, target + 1200) << "without trimming the latency walks";
    const double slackMs = ListenSession::trimSlackMs(60);
    const auto [trimmed, skips] = latencyAfterTenMinutes(slackMs);
    // The slack is in milliseconds, 48 frames each. One packet and one pull are allowed on top,
    // because the level moves in steps of those sizes.
    EXPECT_LE(trimmed, target + static_cast<std::int64_t>(slackMs * 48) + packet + pull);
    EXPECT_EQ(skips, 0);
}

// The listener's target for an output of a known period: as asked where a period, its spare
// and the network's least fit; a short period takes a small target with a period's spare and
// 2 ms for the network, a long one raises it to two periods, 8 ms and 10 ms.
TEST(ListenSession, ATargetLeavesRoomForThePeriodItPlaysIn) {
    struct Case {
        const char* what;
        double askedMs;
        std::int64_t period;
        double targetMs, spareMs, jitterMs, readSpareMs;
    } cases[] = {
        {"unknown period: as asked", 10, 0, 10, 8, 10, 1.5},
        // Room for a second period at once in the ring topped up before each read.
        {"room enough", 42.67, 256, 42.67, 10, 10, 16.0 / 3 + 1.5},
        // The least: a period, the ring's spare, the pump's lead and the jitter buffer's 2 ms.
        {"JackTrip's lowest, at 256 frames: as asked", 32.0 / 3, 256, 32.0 / 3, 16.0 / 3, 2, 1.5},
        {"below the least, at 256 frames", 8, 256, 16.0 / 3 + 1.5 + 1.5 + 2, 16.0 / 3, 2, 1.5},
        {"small, at 64 frames", 5, 64, 4.0 / 3 + 1.5 + 1.5 + 2, 2, 2, 1.5},
        {"a long period raises it", 20, 1024, 2 * 64.0 / 3 + 8 + 10, 8, 10, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double target = ListenSession::targetLatencyMs(c.askedMs, c.period, 48000);
        EXPECT_NEAR(target, c.targetMs, 1e-9);
        const double periodMs = static_cast<double>(c.period) / 48;
        const auto config = ListenSession::receiverConfig(periodMs, target);
        EXPECT_NEAR(config.periodSpareMs, c.spareMs, 1e-9);
        EXPECT_NEAR(config.minimumJitterMs, c.jitterMs, 1e-9);
        EXPECT_NEAR(config.readSpareMs, c.readSpareMs, 1e-9);
        EXPECT_EQ(config.ringInsideTarget, c.period > 0);
        // A known period comes from JACK or PipeWire, which say when they read next.
        EXPECT_EQ(config.pumpLeadMs.has_value(), c.period > 0);
    }
}

TEST(ListenArguments, HostAndPort) {
    EXPECT_EQ(parseHostPort("192.168.1.20:50123")->host, "192.168.1.20");
    // The brackets separate the address's own colons from the one before the port; they are
    // dropped and the zone "%eth0" stays.
    EXPECT_EQ(parseHostPort("[fe80::1%eth0]:7")->host, "fe80::1%eth0");
    EXPECT_EQ(parseHostPort("studio.local:9")->port, 9);
    for (const char* bad : {"nonsense", ":5", "host:", "host:0", "host:70000", "host:5x"}) {
        const auto parsed = parseHostPort(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().exitCode, 2) << bad;
    }
}

// One report of the receiver, as the watch sees it.
struct Report {
    bool failed = false;
    std::uint64_t packets = 0;
    std::optional<double> sinceLastPacket;
    double sinceStart = 0;
};

// The port passed here is the one the "no audio arrived" verdict must name, and the message set on
// failure must reappear in the final verdict.
StreamWatch::Verdict observe(StreamWatch& watch, const Report& report) {
    Monitor::AudioReceiver::State state;
    state.kind = report.failed ? Monitor::AudioReceiver::State::Case::failed
                               : Monitor::AudioReceiver::State::Case::subscribed;
    if (report.failed) state.message = "Connection refused";
    Monitor::AudioReceiver::Stats stats;
    stats.packetsReceived = report.packets;
    stats.secondsSinceLastPacket = report.sinceLastPacket;
    return watch.observe(state, stats, report.sinceStart, 50123);
}

using Kind = StreamWatch::Verdict::Kind;
const Report failedReport{true, 0, std::nullopt, 1};

TEST(ListenStreamWatch, AStreamThatStopsOrNeverStartsEndsWithOneLine) {
    // With a patience of 5 s, the first packet may take 10 s and later gaps 5 s. Exactly 10 s is
    // still accepted; 10.5 s ends the session with code 5.
    const struct Case {
        Report report;
        StreamWatch::Verdict expected;
    } cases[] = {
        {{false, 0, std::nullopt, 1}, {}},
        {{false, 0, std::nullopt, 10}, {}},  // the first audio gets twice the patience
        {{false, 0, std::nullopt, 10.5},
         {Kind::end, 5, "no audio arrived in 10 s: is UDP to port 50123 blocked?"}},
        {{false, 900, 4.9, 60}, {}},
        {{false, 900, 5.1, 60}, {Kind::end, 5, "the audio stream stopped: nothing for 5 s"}},
    };
    for (const auto& c : cases) {
        // A fresh watch for each case keeps one verdict from influencing the next.
        StreamWatch watch(5);
        EXPECT_EQ(observe(watch, c.report), c.expected) << c.report.sinceStart;
    }
}

TEST(ListenStreamWatch, AFailingReceiverIsMadeAgainThreeTimesThenTheSessionEnds) {
    StreamWatch watch(5);
    for (int restart = 0; restart < StreamWatch::maxRestarts; ++restart) {
        EXPECT_EQ(observe(watch, failedReport).kind, Kind::restart) << restart;
    }
    // The allowance is used up by the loop, so one more failure ends the session with code 1 and
    // the receiver's own message.
    EXPECT_EQ(observe(watch, failedReport),
              (StreamWatch::Verdict{Kind::end, 1, "the audio stream failed (Connection refused)"}));
}

TEST(ListenStreamWatch, AudioArrivingOrANewStreamCountsFailuresAfresh) {
    StreamWatch watch(5);
    observe(watch, failedReport);
    observe(watch, failedReport);
    // Without this report clearing the two failures before it, the loop below would run out of
    // restarts early.
    observe(watch, {false, 10, 0.01, 1});  // the restarted receiver heard the plug-in
    for (int restart = 0; restart < StreamWatch::maxRestarts; ++restart) {
        EXPECT_EQ(observe(watch, failedReport).kind, Kind::restart) << restart;
    }
    // The loop has just spent every restart, so another one is granted only because the new stream
    // clears the count.
    watch.streamChanged();
    EXPECT_EQ(observe(watch, failedReport).kind, Kind::restart);
}

}  // namespace
}  // namespace KaldroListen
