#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "ReceiverWorld.h"

namespace ReceiverTesting {
namespace {

using Kind = Monitor::AudioSubscribe::Kind;

TEST(AudioReceiver, TopsTheRingUpToThirtyMillisecondsAndNoMore) {
    struct Case {
        std::uint32_t rate;
        std::int64_t goal;
    } cases[] = {{48000, 1440}, {44100, 1323}, {8000, 256}};
    for (const auto& c : cases) {
        ReceiverWorld world(c.rate);
        EXPECT_EQ(world.receiver->goalFrames(), c.goal) << c.rate;
        world.receiver->start();
        world.advance(0.2);
        // Nothing reads the ring: it holds the goal (silence while buffering), not a frame more.
        EXPECT_EQ(world.ring->queuedFrames(), c.goal) << c.rate;
    }
}

TEST(AudioReceiver, SubscribesWhenReadyRenewsEverySecondAndUnsubscribesOnceOnStop) {
    ReceiverWorld world;
    world.receiver->start();
    world.advance(0.01);
    ASSERT_EQ(world.sender.subscriptions.size(), 1u);
    EXPECT_EQ(world.sender.subscriptions[0].kind, Kind::subscribe);
    EXPECT_EQ(world.sender.subscriptions[0].streamID, ReceiverWorld::streamID);
    EXPECT_EQ(world.sender.subscriptions[0].counter, 1u);
    ASSERT_FALSE(world.reports.empty());
    EXPECT_EQ(world.reports.front().first.kind, State::Case::subscribed);

    world.advance(2.5);
    ASSERT_EQ(world.sender.subscriptions.size(), 3u);  // renewed at 1 s and 2 s
    EXPECT_EQ(world.sender.subscriptions.back().counter, 3u);

    const auto flow = world.network->latestUDPConnection();
    ASSERT_NE(flow, nullptr);
    // Whoever closes the control connection next hears once the unsubscribe has left.
    std::vector<bool> sentWhenStopped;  // the flow is cancelled once its last send completed
    world.receiver->stop([&] { sentWhenStopped.push_back(flow->isCancelled()); });
    world.receiver->stop();  // a second stop does nothing
    world.advance(3);
    EXPECT_EQ(sentWhenStopped, (std::vector<bool>{true}));
    ASSERT_EQ(world.sender.subscriptions.size(), 4u);
    EXPECT_EQ(world.sender.subscriptions.back().kind, Kind::unsubscribe);
    EXPECT_EQ(world.sender.subscriptions.back().counter, 4u);
    EXPECT_EQ(world.reports.back().first.kind, State::Case::stopped);
    // Cancelled once the unsubscribe has left.
    EXPECT_TRUE(flow->isCancelled());
}

// Started again after a stop, a receiver subscribes afresh above every counter it sent, its
// unsubscribe's included, and hears the stream again.
TEST(AudioReceiver, StartsAgainAfterAStop) {
    ReceiverWorld world;
    world.receiver->start();
    world.listen();
    world.advance(0.01);
    world.sender.play();
    world.advance(1.5);
    const auto before = world.lastStats().packetsReceived;
    EXPECT_GT(before, 300u);
    world.receiver->stop();
    world.advance(1);
    ASSERT_EQ(world.sender.subscriptions.back().kind, Kind::unsubscribe);
    const auto unsubscribed = world.sender.subscriptions.back().counter;
    EXPECT_EQ(world.reports.back().first.kind, State::Case::stopped);

    world.receiver->start();
    world.advance(1.5);
    ASSERT_EQ(world.sender.subscriptions.back().kind, Kind::subscribe);
    EXPECT_GT(world.sender.subscriptions.back().counter, unsubscribed);
    EXPECT_EQ(world.reports.back().first.kind, State::Case::subscribed);
    EXPECT_GT(world.lastStats().packetsReceived, before + 300) << "the stream is heard again";
}

TEST(AudioReceiver, ABadDatagramCountsAsRejectedAndAnotherStreamChangesNothing) {
    ReceiverWorld world;
    world.receiver->start();
    world.advance(0.6);
    const auto before = world.lastStats();
    ASSERT_EQ(before.rejected, 0u);

    auto wrongKey = world.sender.packet(0);
    world.sender.sendRaw(*wrongKey.encoded(Platform::SymmetricKey::random()));
    world.sender.sendRaw(Platform::Bytes{1, 2, 3});
    auto otherStream = world.sender.packet(0);
    otherStream.streamID = ReceiverWorld::streamID + 1;
    world.sender.send(otherStream);
    world.advance(0.5);

    auto expected = before;
    expected.rejected = 2;
    auto after = world.lastStats();
    // Time passes for the buffer while nothing arrives: only its counters may have moved.
    expected.waitingFrames = after.waitingFrames;
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(after.secondsSinceLastPacket.has_value());
}

TEST(AudioReceiver, ReportsEveryHalfSecondWhileWaitingAndNothingWhenNothingChanged) {
    {
        ReceiverWorld world;
        world.receiver->start();
        world.listen();  // the ring is read: the pump keeps pulling silence
        world.advance(2.01);
        // The forced report when subscribed, then one at 0.5, 1, 1.5 and 2 s.
        ASSERT_EQ(world.reports.size(), 5u);
        for (std::size_t i = 1; i < world.reports.size(); ++i) {
            EXPECT_GT(world.reports[i].second.waitingFrames,
                      world.reports[i - 1].second.waitingFrames);
        }
    }
    {
        ReceiverWorld world;
        world.receiver->start();
        world.advance(2.01);
        // Nobody reads: after the first top-up nothing changes, so nothing more is said.
        ASSERT_EQ(world.reports.size(), 2u);
        EXPECT_EQ(world.reports[1].second.waitingFrames, 1440u);
    }
}

TEST(AudioReceiver, PlaysTheStreamAndMonoAsTheSameOnBothSides) {
    for (const std::uint8_t channels : {std::uint8_t{2}, std::uint8_t{1}}) {
        ReceiverWorld world(48000, channels);
        world.receiver->start();
        world.listen();
        world.advance(0.01);
        world.sender.play();
        world.advance(1);
        const auto stats = world.lastStats();
        EXPECT_TRUE(stats.isPlaying);
        EXPECT_GT(stats.packetsReceived, 300u);
        EXPECT_EQ(stats.gapFrames, 0u);
        std::size_t heard = 0;
        for (std::size_t i = 0; i < world.left.size(); ++i) {
            if (world.left[i] == 0) continue;
            ++heard;
            if (channels == 1) {
                ASSERT_EQ(world.left[i], world.right[i]) << i;
            } else {
                ASSERT_TRUE(TestSupport::SimulatedSender::frameOf(world.left[i], world.right[i]))
                    << i;
            }
        }
        EXPECT_GT(heard, 40000u) << int(channels);
    }
}

TEST(AudioReceiver, AskedForWhatWasLostAndHearsItAgain) {
    ReceiverWorld world;
    world.network->setImpairment(Platform::SimulatedNetwork::UDPDirection::toClient,
                                 {.loss = 0.05, .meanBurst = 2, .seed = 11});
    world.receiver->start();
    world.listen();
    world.advance(0.01);
    world.sender.play();
    world.advance(3);
    const auto stats = world.lastStats();
    EXPECT_FALSE(world.nacks.empty());
    EXPECT_GT(stats.nacksSent, 0u);
    EXPECT_GT(world.sender.retransmits, 0u);
    EXPECT_EQ(stats.gapFrames, 0u);
}

TEST(AudioReceiver, AFailedFlowIsReportedWithItsErrorAndNotRetried) {
    ReceiverWorld world;
    world.receiver->start();
    world.advance(0.01);
    auto flow = world.network->latestUDPConnection();
    ASSERT_NE(flow, nullptr);
    flow->fail(Platform::NWError::posix(ECONNREFUSED));
    world.advance(2);
    EXPECT_EQ(world.reports.back().first, State::failed("POSIX 111"));
    EXPECT_EQ(world.network->latestUDPConnection(), flow);  // no new flow
    // No unsubscribe to a flow that failed.
    world.receiver->stop();
    world.advance(0.1);
    EXPECT_EQ(world.sender.subscriptions.size(), 1u);
    EXPECT_EQ(world.reports.back().first.kind, State::Case::stopped);
}

TEST(AudioReceiver, AStoppedTransportSetsThePlayPositionAtOnce) {
    ReceiverWorld world;
    Monitor::Transport transport;
    transport.streamPosition = 4800;
    transport.songSample = 123456;
    transport.isPlaying = false;
    world.receiver->addTransport(transport);
    world.runtime->runUntilIdle();
    const auto play = world.receiver->playState();
    EXPECT_EQ(play.songSample, 123456);
    EXPECT_FALSE(play.logicPlaying);
}

TEST(AudioReceiver, FollowsTheSongWhileTheTransportRolls) {
    ReceiverWorld world;
    world.receiver->start();
    world.listen();
    world.advance(0.01);
    world.sender.play();
    Monitor::Transport transport;
    transport.streamPosition = 0;
    transport.songSample = 96000;  // the song was at 2 s when the stream began
    transport.isPlaying = true;
    world.receiver->addTransport(transport);
    world.advance(1);
    const auto play = world.receiver->playState();
    EXPECT_TRUE(play.logicPlaying);
    ASSERT_TRUE(play.songSample.has_value());
    // What the output is about to play is the song position of the frame at the ring's head.
    const auto heard = std::count_if(world.left.begin(), world.left.end(),
                                     [](float sample) { return sample != 0; });
    EXPECT_NEAR(static_cast<double>(*play.songSample), 96000.0 + static_cast<double>(heard), 256);
    EXPECT_GT(world.receiver->song()->heardEnd(), 96000);
    EXPECT_FALSE(world.receiver->levels()->last(5).empty());
}

}  // namespace
}  // namespace ReceiverTesting

namespace ReceiverTesting {
namespace {

// A receiver built to the library's defaults behaves as every phone expects: 30 ms in the ring
// topped up every 5 ms on top of the target, two NACKs on the 20 ms tick, renewals every
// second, reports every half second, 250 ms before skipping, a 2.7 ms crossfade.
TEST(AudioReceiver, TheDefaultsAreTheProtocolsFigures) {
    const AudioReceiver::Config config;
    EXPECT_EQ(config.ringGoalMs, 30);
    EXPECT_EQ(config.ringGoalMinFrames, 256);
    EXPECT_EQ(config.pumpIntervalMs, 5);
    EXPECT_EQ(config.housekeepingIntervalMs, 20);
    EXPECT_EQ(config.maxNackAttempts, 2);
    EXPECT_EQ(config.nackLimit, 64);
    EXPECT_FALSE(config.nackRetryMarginMs);
    EXPECT_EQ(config.renewalMs, 1000);
    EXPECT_EQ(config.reportMs, 500);
    EXPECT_EQ(config.maxLatencyMs, 250);
    EXPECT_EQ(config.crossfadeMs, 2.7);
    EXPECT_FALSE(config.ringInsideTarget);
    ReceiverWorld world;
    EXPECT_EQ(world.receiver->jitterTargetFrames(), 2880) << "60 ms, the ring on top";
}

// With the output's period known, the ring holds that period and the spare, and with the ring
// inside the target the jitter buffer keeps the rest less half a period (a frame that has
// arrived waits that long for the output's read on average) as long as a period and its floor
// remain, and never less than its floor; the figures follow a period that changes.
TEST(AudioReceiver, AKnownPeriodSizesTheRingInsideTheTarget) {
    std::int64_t period = 256;
    struct Case {
        const char* what;
        bool inside;
        std::int64_t period, goal, jitter;
    } cases[] = {
        {"on top", false, 256, 256 + 960, 2048},
        {"inside", true, 256, 256 + 960, 2048 - 1216 - 128},
        {"a longer period: a period and the floor kept", true, 512, 512 + 960, 2048 - 1472},
        {"at the floor", true, 1024, 1024 + 960, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioReceiver::Config config;
        config.periodSpareMs = 20;
        config.ringInsideTarget = c.inside;
        period = c.period;
        ReceiverWorld world(48000, 2, 42.67, true, config, [&period] { return period; });
        EXPECT_EQ(world.receiver->goalFrames(), c.goal);
        EXPECT_EQ(world.receiver->jitterTargetFrames(), c.jitter);
    }
}

// At 10 % loss and a 30 ms target, two requests on the 20 ms tick leave holes; timed requests
// (at once, then each round trip while an answer can still come in time) fill them all,
// without asking for much more than the loss needs.
TEST(AudioReceiver, TimedRequestsRecoverWhatTheTickCannot) {
    AudioReceiver::Config timedConfig;
    timedConfig.nackRetryMarginMs = 2;
    timedConfig.maxNackAttempts = 8;
    struct Case {
        const char* what;
        AudioReceiver::Config config;
        bool recoversAll;
    } cases[] = {{"on the tick", {}, false}, {"timed", timedConfig, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiverWorld world(48000, 2, 30, true, c.config);
        world.network->setImpairment(Platform::SimulatedNetwork::UDPDirection::toClient,
                                     {.loss = 0.1, .meanBurst = 1, .seed = 5});
        world.receiver->start();
        world.listen();
        world.advance(0.01);
        world.sender.play();
        world.advance(10);
        const auto stats = world.lastStats();
        EXPECT_GT(stats.nacksSent, 0u);
        if (c.recoversAll) {
            EXPECT_EQ(stats.gapFrames, 0u);
            // A tenth lost, each asked for about once.
            EXPECT_LT(stats.nacksSent, world.sender.nextSequence() / 8);
        } else {
            EXPECT_GT(stats.gapFrames, 0u);
        }
    }
}

// The first request for a gap leaves within the hold-back of the packet that showed it, and a
// burst's gaps share it.
TEST(AudioReceiver, ATimedRequestLeavesAsSoonAsTheGapIsSeen) {
    AudioReceiver::Config config;
    config.nackRetryMarginMs = 2;
    config.maxNackAttempts = 8;
    ReceiverWorld world(48000, 2, 60, true, config);
    world.receiver->start();
    world.listen();
    world.advance(0.01);
    world.sender.play();
    world.advance(0.2);
    ASSERT_TRUE(world.nacks.empty());
    // Three packets lost in a row; the fourth arrives.
    const auto first = world.sender.nextSequence();
    world.network->setImpairment(Platform::SimulatedNetwork::UDPDirection::toClient,
                                 {.loss = 1.0, .meanBurst = 1000, .seed = 1});
    while (world.sender.nextSequence() < first + 3) world.advance(0.0005);
    world.network->setImpairment(Platform::SimulatedNetwork::UDPDirection::toClient, {});
    const auto showing = world.sender.nextSequence();
    while (world.sender.nextSequence() == showing) world.advance(0.0001);
    const auto seen = world.runtime->now();
    world.advance(0.002);
    ASSERT_FALSE(world.nacks.empty());
    EXPECT_EQ(world.nacks.front(), (std::vector<std::uint32_t>{first, first + 1, first + 2}));
    EXPECT_LE(world.nackTimes.front() - seen, std::chrono::microseconds(1100));
    world.advance(0.5);
    EXPECT_EQ(world.lastStats().gapFrames, 0u);
}

// An output that says when it reads next gets the ring topped up just before each read: the
// ring holds one read and the spare, the rest waits in the jitter buffer, and every start is
// placed so that a frame plays the target after its packet came, whatever the cycle's phase.
TEST(AudioReceiver, PumpsTimedToTheOutputsReadsPlayAtTheTargetInAnyPhase) {
    constexpr std::int64_t period = 256;
    constexpr double targetMs = 32.0 / 3;
    AudioReceiver::Config config;
    config.ringInsideTarget = true;
    config.pumpOnArrival = true;
    config.periodSpareMs = 16.0 / 3;
    config.minimumJitterMs = 2;
    config.pumpLeadMs = 1.5;
    const auto spare = std::llround(config.readSpareMs * 48);
    std::vector<double> latencies;
    for (const double phaseMs : {0.0, 1.3, 2.7, 4.1, 5.2}) {
        SCOPED_TRACE(phaseMs);
        ReceiverWorld world(48000, 2, targetMs, true, config, [] { return period; });
        world.receiver->start();
        world.listenInCycles(period, phaseMs / 1000);
        world.advance(0.01);
        const auto startedAt = world.runtime->now();
        world.sender.play();
        world.advance(3);
        EXPECT_EQ(world.receiver->goalFrames(), period + spare);
        const auto stats = world.lastStats();
        EXPECT_EQ(stats.gapFrames, 0u);
        EXPECT_EQ(stats.late, 0u);
        // Once playing, each read finds itself and no more than the spare besides.
        std::vector<double> seen;
        for (std::size_t read = 0; read < world.readTimes.size(); ++read) {
            const auto at = static_cast<std::size_t>(read) * period;
            if (at >= world.left.size()) break;
            const auto frame =
                TestSupport::SimulatedSender::frameOf(world.left[at], world.right[at]);
            if (!frame) continue;
            EXPECT_GE(world.queuedBeforeRead[read], period) << "read " << read;
            EXPECT_LE(world.queuedBeforeRead[read], period + spare) << "read " << read;
            const double rendered = Platform::inSeconds(startedAt - Platform::DispatchTime{}) +
                                    static_cast<double>(*frame) / 48000;
            seen.push_back(Platform::inSeconds(world.readTimes[read] - Platform::DispatchTime{}) -
                           rendered);
        }
        ASSERT_GT(seen.size(), 500u);
        // One latency from the first read to the last: the start was placed and nothing moved.
        const auto [low, high] = std::minmax_element(seen.begin(), seen.end());
        EXPECT_NEAR(*low, *high, 1e-6);
        latencies.push_back(*low);
    }
    // The target after the packet came: its last frame was rendered 2.67 ms after its first,
    // and sent on the sender's next 1 ms tick.
    for (const auto latency : latencies) {
        EXPECT_GE(latency * 1000, targetMs + 128.0 / 48 - 0.01);
        EXPECT_LE(latency * 1000, targetMs + 128.0 / 48 + 1.2);
    }
}

// A sound server that stalls for a cycle and then takes two at once finds the ring short: the
// silence it played is caught up in the jitter buffer, and the latency stays where the start
// placed it instead of growing by the silence for good.
TEST(AudioReceiver, ACycleLostToAStallIsCaughtUp) {
    constexpr std::int64_t period = 256;
    AudioReceiver::Config config;
    config.ringInsideTarget = true;
    config.pumpOnArrival = true;
    config.pumpLeadMs = 1.5;
    ReceiverWorld world(48000, 2, 20, true, config, [] { return period; });
    world.receiver->start();
    world.stalledRead = 600;
    world.listenInCycles(period, 0.0021);
    world.advance(0.01);
    const auto startedAt = world.runtime->now();
    world.sender.play();
    world.advance(5);
    const auto latencyAt = [&](std::size_t read) -> std::optional<double> {
        const auto at = read * period;
        const auto frame = TestSupport::SimulatedSender::frameOf(world.left[at], world.right[at]);
        if (!frame) return std::nullopt;
        return Platform::inSeconds(world.readTimes[read] - startedAt) -
               static_cast<double>(*frame) / 48000;
    };
    const auto before = latencyAt(500), after = latencyAt(700), last = latencyAt(900);
    ASSERT_TRUE(before && after && last);
    EXPECT_NEAR(*after, *before, 1e-6);
    EXPECT_NEAR(*last, *before, 1e-6);
    // The double read wanted two periods from a ring that held one and the spare.
    const auto spare = std::llround(config.readSpareMs * 48);
    EXPECT_EQ(world.lastStats().trimmedFrames, static_cast<std::uint64_t>(period - spare));
}

}  // namespace
}  // namespace ReceiverTesting
