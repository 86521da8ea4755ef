// Queues that wait on the disk (a registry write's fsync, a keychain flock) hold a worker for as
// long as the disk takes. These tests block queues for real and check that nothing else waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Ticks of a repeating timer, each checked against its own deadline on the timer's grid: a
// tick that folded missed deadlines shows up as one very late tick.
class GridWatch {
  public:
    GridWatch(const std::shared_ptr<DispatchQueue>& queue, nanoseconds interval)
        : queue_(queue), interval_(interval) {
        std::promise<void> started;
        queue_->async([&] {
            first_ = queue_->now() + interval_;
            timer_ = std::make_unique<DispatchTimer>(queue_, interval_, interval_, nanoseconds(0),
                                                     [this] { tick(); });
            started.set_value();
        });
        started.get_future().wait();
    }
    ~GridWatch() {
        std::promise<void> stopped;
        queue_->async([&] {
            timer_.reset();
            stopped.set_value();
        });
        stopped.get_future().wait();
    }

    // Waits on the queue itself, so the counts are read after every tick so far.
    std::pair<int, nanoseconds> read() {
        std::promise<std::pair<int, nanoseconds>> result;
        queue_->async([&] { result.set_value({ticks_, worst_}); });
        return result.get_future().get();
    }

  private:
    void tick() {
        const auto deadline = first_ + interval_ * ticks_;
        worst_ = std::max(worst_, queue_->now() - deadline);
        ++ticks_;
    }

    std::shared_ptr<DispatchQueue> queue_;
    nanoseconds interval_;
    DispatchTime first_;
    std::unique_ptr<DispatchTimer> timer_;
    int ticks_ = 0;
    nanoseconds worst_{0};
};

// As many queues as given each spend `duration` in one block, the way a slow fsync does.
std::vector<std::future<void>> blockQueues(ThreadedRuntime& runtime, int count,
                                           nanoseconds duration,
                                           std::vector<std::shared_ptr<DispatchQueue>>& queues) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) {
        queues.push_back(runtime.makeQueue("test.disk." + std::to_string(i)));
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        queues.back()->async([duration, finished] {
            std::this_thread::sleep_for(duration);
            finished->set_value();
        });
    }
    return done;
}

class BlockedQueues : public ::testing::TestWithParam<int> {};

TEST_P(BlockedQueues, LeaveOtherQueuesTimersOnTheirGrid) {
    ThreadedRuntime runtime;  // the default: two workers
    auto link = runtime.makeQueue("test.link");
    auto host = runtime.makeQueue("test.host");
    std::vector<std::shared_ptr<DispatchQueue>> disks;
    {
        GridWatch transportTick(link, milliseconds(50));
        GridWatch heartbeat(host, std::chrono::seconds(1));
        for (auto& blocked : blockQueues(runtime, GetParam(), std::chrono::seconds(2), disks)) {
            blocked.wait();
        }
        // The blocks end as the heartbeat's second tick falls due: wait for it too.
        std::pair<int, nanoseconds> fast, slow;
        ASSERT_TRUE(TestSupport::eventually([&] {
            fast = transportTick.read();
            slow = heartbeat.read();
            return fast.first >= 40 && slow.first >= 2;
        }));
        EXPECT_LT(fast.second, milliseconds(50)) << "50 ms tick, " << fast.first << " ticks";
        EXPECT_LT(slow.second, milliseconds(50)) << "1 s tick, " << slow.first << " ticks";
    }
}

// One blocked queue, and as many as the runtime has workers to begin with.
INSTANTIATE_TEST_SUITE_P(ThreadedRuntime, BlockedQueues, ::testing::Values(1, 2));

TEST(ThreadedRuntime, AsyncAfterCountsFromTheCallNotFromWhenTheBusyQueueArmsIt) {
    ThreadedRuntime runtime;
    auto queue = runtime.makeQueue("test.busy");
    std::promise<void> busy;
    queue->async([&] {
        busy.set_value();
        std::this_thread::sleep_for(milliseconds(300));
    });
    busy.get_future().wait();
    const auto called = runtime.now();
    std::promise<DispatchTime> ran;
    queue->asyncAfter(std::chrono::seconds(1), [&] { ran.set_value(runtime.now()); });
    const auto after = ran.get_future().get() - called;
    EXPECT_GE(after, std::chrono::seconds(1));
    EXPECT_LT(after, milliseconds(1200));
}

TEST(ThreadedRuntime, ExtraWorkersStayWithinTheCapAndLeaveOnceThePoolIsNotAllBusy) {
    ThreadedRuntime runtime(ThreadedRuntime::Settings{
        .baseWorkers = 1, .maxWorkers = 3, .retireAfter = milliseconds(20)});
    // A timer keeps handing work to whichever worker waits, as the link's tick does; spare
    // workers must leave all the same.
    GridWatch tick(runtime.makeQueue("test.tick"), milliseconds(2));
    std::vector<std::shared_ptr<DispatchQueue>> disks;
    for (auto& blocked : blockQueues(runtime, 5, milliseconds(200), disks)) blocked.wait();
    EXPECT_EQ(runtime.peakWorkerCount(), 3u);  // every block ran, three at a time at most
    const int ticksBefore = tick.read().first;
    EXPECT_TRUE(TestSupport::eventually(
        [&] { return runtime.workerCount() == 1 && tick.read().first > ticksBefore + 50; }));
}

TEST(ThreadedRuntime, ShortBlocksOneAfterAnotherAddNoWorkers) {
    ThreadedRuntime runtime;
    auto queue = runtime.makeQueue("test.short");
    std::promise<void> done;
    int remaining = 10000;  // on the queue
    std::function<void()> hop = [&] {
        if (--remaining == 0) {
            done.set_value();
        } else {
            queue->async(hop);
        }
    };
    queue->async(hop);
    done.get_future().wait();
    EXPECT_EQ(runtime.peakWorkerCount(), 2u);
}

}  // namespace
}  // namespace Platform
