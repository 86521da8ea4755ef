#include "Platform/dispatch/ThreadedRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/dispatch/DispatchGroup.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

using std::chrono::milliseconds;

// Real threads; these run under TSan too.
class ThreadedRuntimeTest : public ::testing::Test {
  protected:
    std::shared_ptr<ThreadedRuntime> runtime = std::make_shared<ThreadedRuntime>(4);
};

TEST_F(ThreadedRuntimeTest, AQueueRunsItsBlocksOneAtATimeInOrderFromManyThreads) {
    auto queue = runtime->makeQueue("test.serial");
    // Plain, unsynchronised state: only the queue's serialisation keeps it consistent.
    std::vector<int> seen;
    int inside = 0;
    int overlaps = 0;
    constexpr int perThread = 2000;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                queue->async([&, value = t * perThread + i] {
                    if (++inside != 1) ++overlaps;
                    seen.push_back(value);
                    --inside;
                });
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();

    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(seen.size(), 4u * perThread);
    // Each submitter's blocks keep their order.
    std::vector<int> last(4, -1);
    for (const int value : seen) {
        EXPECT_GT(value % perThread, last[static_cast<std::size_t>(value / perThread)]);
        last[static_cast<std::size_t>(value / perThread)] = value % perThread;
    }
}

TEST_F(ThreadedRuntimeTest, IsCurrentOnlyInsideTheQueuesOwnBlocks) {
    auto queue = runtime->makeQueue("test.a");
    auto other = runtime->makeQueue("test.b");
    std::promise<std::pair<bool, bool>> result;
    queue->async([&] { result.set_value({queue->isCurrent(), other->isCurrent()}); });
    const auto [mine, theirs] = result.get_future().get();
    EXPECT_TRUE(mine);
    EXPECT_FALSE(theirs);
    EXPECT_FALSE(queue->isCurrent());
}

TEST_F(ThreadedRuntimeTest, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
    auto queue = runtime->makeQueue("test.delay");
    std::atomic<int> cancelledRuns{0};
    std::promise<DispatchTime> ran;
    const auto start = queue->now();
    auto cancelled = queue->asyncAfter(milliseconds(20), [&] { ++cancelledRuns; });
    cancelled->cancel();
    queue->asyncAfter(milliseconds(30), [&] { ran.set_value(queue->now()); });
    const auto at = ran.get_future().get();
    EXPECT_GE(at - start, milliseconds(30));
    EXPECT_EQ(cancelledRuns.load(), 0);
}

TEST_F(ThreadedRuntimeTest, ATimerTicksUntilCancelledOnItsQueueAndNeverAfter) {
    auto queue = runtime->makeQueue("test.timer");
    int ticks = 0;  // on the queue
    std::promise<int> afterCancel;
    std::unique_ptr<DispatchTimer> timer;  // on the queue, like everything its handler touches
    queue->async([&] {
        timer = std::make_unique<DispatchTimer>(
            queue, milliseconds(1), milliseconds(2), milliseconds(0), [&] {
                if (!queue->isCurrent()) ticks = -100;  // never off its queue
                if (++ticks == 5) {
                    timer->cancel();
                    // Later than several more ticks would be.
                    queue->asyncAfter(milliseconds(20), [&] { afterCancel.set_value(ticks); });
                }
            });
    });
    EXPECT_EQ(afterCancel.get_future().get(), 5);
    std::promise<void> done;
    queue->async([&] {
        timer.reset();
        done.set_value();
    });
    done.get_future().wait();
}

TEST_F(ThreadedRuntimeTest, AGroupWaitsForEveryLeaveOrGivesUpAtItsTimeOut) {
    DispatchGroup group;
    EXPECT_TRUE(group.wait(milliseconds(0)));
    group.enter();
    group.enter();
    EXPECT_FALSE(group.wait(milliseconds(5)));
    auto queue = runtime->makeQueue("test.group");
    queue->async([&] { group.leave(); });
    queue->async([&] { group.leave(); });
    EXPECT_TRUE(group.wait(std::chrono::seconds(10)));
}

TEST(ThreadedRuntime, DestroyingTheRuntimeReleasesWorkStillPending) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    {
        auto runtime = std::make_shared<ThreadedRuntime>(1);
        auto queue = runtime->makeQueue("test.pending");
        queue->asyncAfter(std::chrono::hours(1), [held = std::move(held)] {});
        queue.reset();
    }
    EXPECT_TRUE(watch.expired());
}

// A component that holds the runtime (a network does) may be released by one of the runtime's
// own blocks; the runtime then finishes its teardown after that block, on a thread of its own.
TEST(ThreadedRuntime, TheLastReferenceMayGoInsideOneOfItsOwnBlocks) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    {
        auto runtime = std::make_shared<ThreadedRuntime>(2);
        auto queue = runtime->makeQueue("test.last");
        queue->asyncAfter(std::chrono::hours(1), [held = std::move(held)] {});
        queue->async([runtime = std::move(runtime), queue]() mutable {
            queue.reset();
            runtime.reset();  // the last reference, inside the runtime's own block
        });
    }
    // The pending block, and what it holds, goes with the runtime's teardown.
    EXPECT_TRUE(TestSupport::eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace Platform
