#include "Monitor/receive/NackTracker.h"

#include <gtest/gtest.h>

#include <limits>

namespace Monitor {
namespace {

using Sequences = std::vector<std::uint32_t>;

NackTracker timed(std::int64_t cap = 8) {
    NackTracker::Config config;
    config.maxAttempts = cap;
    config.retryMarginSeconds = 0.002;
    config.initialRoundTripSeconds = 0.010;
    return NackTracker(config);
}

// Plenty of time before anything plays.
const NackTracker::TimeLeft farAway = [](std::uint32_t) -> std::optional<double> { return 1.0; };

TEST(NackTracker, UntimedAsksAtEveryCallUpToItsAttempts) {
    NackTracker::Config config;
    config.maxAttempts = 2;
    NackTracker tracker(config);
    tracker.add(11);
    tracker.add(12);
    EXPECT_EQ(tracker.requests(1, 0, {11, 12}, farAway), Sequences{11});
    EXPECT_EQ(tracker.requests(64, 0, {11, 12}, farAway), (Sequences{11, 12}));
    EXPECT_EQ(tracker.requests(64, 0, {11, 12}, farAway), Sequences{12});
    EXPECT_TRUE(tracker.requests(64, 0, {11, 12}, farAway).empty());
    EXPECT_FALSE(tracker.nextDue()) << "an untimed tracker waits for its owner's tick";
    // One that can no longer be played is forgotten.
    tracker.add(13);
    EXPECT_TRUE(tracker
                    .requests(64, 0, {13},
                              [](std::uint32_t) -> std::optional<double> { return std::nullopt; })
                    .empty());
    EXPECT_FALSE(tracker.missing().contains(13));
}

// Timed: at once, then again after a round trip plus the margin (12 ms here), half as long
// again each time, while an answer can still come before the packet plays, up to the cap.
TEST(NackTracker, TimedAsksAtOnceThenEachRoundTripWhileAnAnswerCanStillHelp) {
    auto tracker = timed(3);
    tracker.add(5);
    EXPECT_EQ(tracker.nextDue(), 0.0);
    EXPECT_EQ(tracker.requests(64, 1.000, {5}, farAway), Sequences{5});
    tracker.arrived(20, false, 1.003);  // the stream goes on meanwhile
    EXPECT_NEAR(*tracker.nextDue(), 1.012, 1e-9);
    EXPECT_TRUE(tracker.requests(64, 1.011, {5}, farAway).empty()) << "not before the round trip";
    EXPECT_EQ(tracker.requests(64, 1.012, {5}, farAway), Sequences{5});
    tracker.arrived(21, false, 1.015);
    EXPECT_TRUE(tracker.requests(64, 1.029, {5}, farAway).empty()) << "18 ms after the second";
    EXPECT_EQ(tracker.requests(64, 1.030, {5}, farAway), Sequences{5});
    EXPECT_TRUE(tracker.requests(64, 2.0, {5}, farAway).empty()) << "the cap";
    EXPECT_FALSE(tracker.nextDue());

    // 9 ms before it plays, an answer taking 10 ms would come too late: not asked, nor later.
    auto late = timed();
    late.add(6);
    double left = 0.009;
    const NackTracker::TimeLeft shrinking = [&](std::uint32_t) -> std::optional<double> {
        return left;
    };
    EXPECT_TRUE(late.requests(64, 2.0, {6}, shrinking).empty());
    left = 1.0;  // cannot happen while it plays; shows that it was given up for good
    EXPECT_TRUE(late.requests(64, 2.1, {6}, shrinking).empty());
    EXPECT_FALSE(late.nextDue());
    EXPECT_TRUE(late.missing().contains(6)) << "still missing, for the owner's accounting";
}

// In a burst of loss nothing arrives, and an answer sent into it would be lost as well: a
// retry waits for the path to come back, and the first packet after the burst sends it at
// once, however long the burst lasted.
TEST(NackTracker, ARetryWaitsUntilSomethingArrivesAgain) {
    auto tracker = timed();
    tracker.add(5);
    EXPECT_EQ(tracker.requests(64, 1.000, {5}, farAway), Sequences{5});
    EXPECT_TRUE(tracker.requests(64, 1.050, {5}, farAway).empty()) << "nothing came since";
    EXPECT_FALSE(tracker.nextDue()) << "no timer spent on it";
    tracker.arrived(30, false, 1.060);
    EXPECT_LE(*tracker.nextDue(), 1.060);
    EXPECT_EQ(tracker.requests(64, 1.060, {5}, farAway), Sequences{5});
    EXPECT_EQ(tracker.missing().at(5).attempts, 2) << "the wait cost no attempt";
}

// The round trip comes from retransmissions that answer the only request made for them,
// smoothed; a ping seeds it until then. With two requests out, an answer could be to either.
TEST(NackTracker, TheRoundTripIsMeasuredFromAnsweredRequestsAndSeededByAPing) {
    auto tracker = timed();
    EXPECT_DOUBLE_EQ(tracker.roundTrip(), 0.010);
    tracker.seedRoundTrip(0.004);
    EXPECT_DOUBLE_EQ(tracker.roundTrip(), 0.004);

    tracker.add(1);
    tracker.add(2);
    tracker.add(3);
    (void)tracker.requests(64, 10.0, {1, 2, 3}, farAway);
    tracker.arrived(1, /*retransmitted=*/false, 10.001);  // the original, late: no sample
    EXPECT_FALSE(tracker.measured());
    tracker.arrived(2, true, 10.003);
    EXPECT_TRUE(tracker.measured());
    EXPECT_NEAR(tracker.roundTrip(), 0.003, 1e-12);
    // Asked twice: which request it answers is unknown.
    (void)tracker.requests(64, 10.020, {3}, farAway);
    tracker.arrived(3, true, 10.021);
    EXPECT_NEAR(tracker.roundTrip(), 0.003, 1e-12);
    // An eighth of each new sample.
    tracker.add(4);
    (void)tracker.requests(64, 11.0, {4}, farAway);
    tracker.arrived(4, true, 11.011);
    EXPECT_NEAR(tracker.roundTrip(), 0.003 * 7 / 8 + 0.011 / 8, 1e-12);
    tracker.seedRoundTrip(0.050);
    EXPECT_NEAR(tracker.roundTrip(), 0.004, 1e-12) << "a ping does not overrule measurements";
    EXPECT_TRUE(tracker.missing().empty());
}

}  // namespace
}  // namespace Monitor
