/*
 * Drives a runtime whose clocks move only when a test moves them, so exact times and orders can be
 * asserted without sleeping. Work goes onto queues with a deadline, and runUntilIdle or advance
 * then runs what is due before returning, which is why the tests read plain variables straight
 * afterwards. The timer tests build on the same queues, and the last test takes the runtime away
 * while its queues live on.
 */
#include "Platform/dispatch/SimulatedRuntime.h"

#include <gtest/gtest.h>

#include "Platform/dispatch/DispatchTimer.h"

namespace Platform {
namespace {

using std::chrono::milliseconds;

// The runtime has to stay declared before the queues, because members are initialised in order and
// both queues are made from it. Its wall clock starts at 1000.
class SimulatedRuntimeTest : public ::testing::Test {
  protected:
    std::shared_ptr<SimulatedRuntime> runtime = std::make_shared<SimulatedRuntime>(1000.0);
    std::shared_ptr<DispatchQueue> queue = runtime->makeQueue("test.a");
    std::shared_ptr<DispatchQueue> other = runtime->makeQueue("test.b");
    std::vector<std::string> log;
};

TEST_F(SimulatedRuntimeTest, BlocksRunOnlyWhenAskedInDeadlineThenSubmissionOrder) {
    queue->asyncAfter(milliseconds(20), [&] { log.push_back("late"); });
    queue->async([&] {
        log.push_back("first");
        other->async([&] { log.push_back("submitted while running"); });
    });
    other->asyncAfter(milliseconds(10), [&] { log.push_back("early"); });
    queue->async([&] { log.push_back("second"); });
    EXPECT_TRUE(log.empty());

    // Counts the two immediate blocks and the one submitted while running. The delayed blocks stay
    // put because the clock has not moved.
    EXPECT_EQ(runtime->runUntilIdle(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "submitted while running"}));
    // 15 ms passes only the 10 ms deadline; 5 ms more reaches 20 ms exactly, and a deadline that
    // is just reached counts as due.
    runtime->advance(milliseconds(15));
    runtime->advance(milliseconds(5));
    EXPECT_EQ(log.back(), "late");
    EXPECT_EQ(log[3], "early");
    EXPECT_EQ(runtime->pendingCount(), 0u);
}

TEST_F(SimulatedRuntimeTest, ClocksMoveOnlyWithAdvanceAndBlocksSeeTheirOwnDeadline) {
    const auto start = runtime->now();
    EXPECT_EQ(runtime->wallNow(), 1000.0);
    DispatchTime seen;
    double wallSeen = 0;
    queue->asyncAfter(seconds(120), [&] {
        seen = queue->now();
        wallSeen = queue->wallNow();
    });
    // A single step jumps well past the 120 s deadline, yet the block must see 120 s and a wall
    // time of 1000 + 120 = 1120. The clocks show the full 200 s only once the step is over.
    runtime->advance(200.0);
    EXPECT_EQ(seen - start, seconds(120));
    EXPECT_DOUBLE_EQ(wallSeen, 1120.0);
    EXPECT_EQ(runtime->now() - start, seconds(200));
    EXPECT_DOUBLE_EQ(queue->wallNow(), 1200.0);
}

TEST_F(SimulatedRuntimeTest, AWallClockStepMovesOnlyTheWallClock) {
    bool ran = false;
    queue->asyncAfter(seconds(10), [&] { ran = true; });
    const auto start = runtime->now();
    runtime->stepWallClock(-3600);
    EXPECT_DOUBLE_EQ(queue->wallNow(), 1000.0 - 3600);
    EXPECT_EQ(runtime->now(), start);
    runtime->advance(10.0);
    EXPECT_TRUE(ran) << "deadlines follow the monotonic clock";
    runtime->stepWallClock(7200);
    // Steps and advances add up: 1000 - 3600 + 10 + 7200 = 4610.
    EXPECT_DOUBLE_EQ(runtime->wallNow(), 1000.0 - 3600 + 10 + 7200);
    EXPECT_EQ(runtime->pendingCount(), 0u);
}

TEST_F(SimulatedRuntimeTest, ABlockKnowsItsQueue) {
    // Both flags start at the opposite of what is expected, so a block that never ran fails the
    // test.
    bool onQueue = false, onOther = true;
    queue->async([&] {
        onQueue = queue->isCurrent();
        onOther = other->isCurrent();
    });
    runtime->runUntilIdle();
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(onOther);
    EXPECT_FALSE(queue->isCurrent());
}

TEST_F(SimulatedRuntimeTest, ACancelledWorkItemNeverRuns) {
    auto item = queue->asyncAfter(seconds(3), [&] { log.push_back("ran"); });
    // Shares the cancelled item's queue and deadline, which shows that cancelling takes out that
    // one item and nothing beside it.
    queue->asyncAfter(seconds(3), [&] { log.push_back("kept"); });
    runtime->advance(2.0);
    item->cancel();
    runtime->advance(5.0);
    EXPECT_EQ(log, std::vector<std::string>{"kept"});
}

TEST_F(SimulatedRuntimeTest, ATimerFiresFirstThenOnItsGrid) {
    std::vector<double> ticks;
    const auto start = runtime->now();
    DispatchTimer timer(queue, milliseconds(500), seconds(2), milliseconds(0),
                        [&] { ticks.push_back(inSeconds(queue->now() - start)); });
    runtime->advance(7.0);
    // The first tick comes after its own delay of 0.5 s and the rest follow every 2 s; the next,
    // at 8.5 s, lies beyond the 7 s advanced.
    EXPECT_EQ(ticks, (std::vector<double>{0.5, 2.5, 4.5, 6.5}));
    EXPECT_EQ(timer.interval(), seconds(2));
}

TEST_F(SimulatedRuntimeTest, TicksMissedWhileTheQueueWasBusyFoldIntoOne) {
    std::vector<double> ticks;
    const auto start = runtime->now();
    DispatchTimer timer(queue, milliseconds(50), milliseconds(50), milliseconds(10), [&] {
        ticks.push_back(inSeconds(queue->now() - start));
        // Moves the clock from 0.05 to 0.23 while the handler is still running, so ticks that fall
        // due meanwhile have to wait. This time counts towards the 300 ms advanced below, which is
        // why the last tick is at 0.3.
        if (ticks.size() == 1) runtime->elapse(milliseconds(180));  // a slow first tick
    });
    runtime->advance(milliseconds(300));
    // Deadlines at 0.10, 0.15 and 0.20 passed during the slow tick: they fold into one tick
    // as soon as the queue is free, and the grid goes on at 0.25.
    EXPECT_EQ(ticks, (std::vector<double>{0.05, 0.23, 0.25, 0.3}));
}

TEST_F(SimulatedRuntimeTest, ACancelledOrDestroyedTimerNeverFiresEvenWhenDue) {
    int cancelledTicks = 0, destroyedTicks = 0, immediateTicks = 0;
    // Declared ahead of the block that captures them by reference, and filled before the clock
    // moves, so neither is null when that block runs.
    std::unique_ptr<DispatchTimer> cancelled, destroyed;
    // Submitted before the timers, so at the 1 s instant it runs ahead of their due ticks.
    queue->asyncAfter(seconds(1), [&] {
        cancelled->cancel();
        destroyed.reset();
    });
    cancelled = std::make_unique<DispatchTimer>(queue, seconds(1), seconds(1), milliseconds(0),
                                                [&] { ++cancelledTicks; });
    destroyed = std::make_unique<DispatchTimer>(queue, seconds(1), seconds(1), milliseconds(0),
                                                [&] { ++destroyedTicks; });
    DispatchTimer immediate(queue, milliseconds(0), seconds(1), milliseconds(0),
                            [&] { ++immediateTicks; });
    immediate.cancel();  // its first tick is already queued
    runtime->advance(10.0);
    EXPECT_EQ(cancelledTicks, 0);
    EXPECT_EQ(destroyedTicks, 0);
    EXPECT_EQ(immediateTicks, 0);

    // Cancelling from inside its own handler stops the next tick too.
    int selfTicks = 0;
    std::unique_ptr<DispatchTimer> self;
    // The handler reaches the timer through self, which is assigned before any tick can run, since
    // time stands still until advance. Without the cancel, ten seconds would bring ten ticks.
    self = std::make_unique<DispatchTimer>(queue, seconds(1), seconds(1), milliseconds(0), [&] {
        if (++selfTicks == 2) self->cancel();
    });
    runtime->advance(10.0);
    EXPECT_EQ(selfTicks, 2);
}

TEST_F(SimulatedRuntimeTest, WorkForADestroyedRuntimeIsDroppedAndPendingWorkIsReleased) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // Moving the pointer in makes the pending block its only owner, so watch expires exactly when
    // the block is destroyed, whether or not it has run.
    queue->asyncAfter(seconds(100), [held = std::move(held)] {});
    runtime.reset();
    EXPECT_TRUE(watch.expired());
    // The fixture still holds the queue after the runtime has gone, so submitting work and asking
    // isCurrent must both remain valid calls.
    queue->async([&] { log.push_back("never"); });
    EXPECT_FALSE(queue->isCurrent());
}

}  // namespace
}  // namespace Platform
