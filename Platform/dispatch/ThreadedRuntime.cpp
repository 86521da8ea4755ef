#include "Platform/dispatch/ThreadedRuntime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/dispatch/AsioStrand.h"

#include "Platform/foundation/Precondition.h"
#include "Platform/foundation/WallClock.h"

namespace Platform {

namespace {

std::chrono::steady_clock::time_point timePoint(DispatchTime time) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(time.nanoseconds));
}

// Now plus `delay`, saturating where a delay of years would overflow the clock.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds delay) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    if (delay >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(delay);
}

// A repeating timer's one Asio timer, re-armed on the strand for every tick.
class StrandTimerSource final : public DispatchTimerSource,
                                public std::enable_shared_from_this<StrandTimerSource> {
  public:
    StrandTimerSource(const Strand& strand, std::function<void()> handler)
        : strand_(strand), timer_(strand), handler_(std::move(handler)) {}

    void arm(DispatchTime deadline) override {
        if (strand_.running_in_this_thread()) {
            armHere(timePoint(deadline));
            return;
        }
        asio::post(strand_,
                   [self = shared_from_this(), at = timePoint(deadline)] { self->armHere(at); });
    }

    void cancel() override {
        // Set before the hop, so a firing already queued on the strand does nothing either.
        cancelled_.store(true, std::memory_order_release);
        if (strand_.running_in_this_thread()) {
            timer_.cancel();
            return;
        }
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

  private:
    void armHere(std::chrono::steady_clock::time_point at) {
        if (isCancelled()) return;
        timer_.expires_at(at);  // a wait still pending completes as aborted
        timer_.async_wait([self = shared_from_this()](const std::error_code& failure) {
            if (!failure && !self->isCancelled()) self->handler_();
        });
    }

    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    Strand strand_;
    asio::steady_timer timer_;  // on the strand only
    const std::function<void()> handler_;
    std::atomic<bool> cancelled_{false};
};

class StrandQueue final : public DispatchQueue {
  public:
    StrandQueue(Strand strand, std::string label, std::shared_ptr<std::atomic<long>> liveQueues)
        : strand_(std::move(strand)), label_(std::move(label)), liveQueues_(std::move(liveQueues)) {
        liveQueues_->fetch_add(1, std::memory_order_relaxed);
    }
    ~StrandQueue() override { liveQueues_->fetch_sub(1, std::memory_order_relaxed); }

    const std::string& label() const override { return label_; }

    void async(std::function<void()> block) override { asio::post(strand_, std::move(block)); }

    void asyncAfter(std::chrono::nanoseconds delay,
                    std::shared_ptr<DispatchWorkItem> item) override {
        if (item->isCancelled()) return;
        // Counted from now, not from when the strand gets round to arming the timer.
        const auto deadline = deadlineAfter(delay);
        // The timer is made, armed and cancelled on the strand only, never from two threads.
        asio::post(strand_, [strand = strand_, deadline, item = std::move(item)]() mutable {
            auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
            timer->async_wait([timer, item](const std::error_code& failure) {
                if (!failure) item->perform();
            });
            // A cancelled item lets go of its timer at once instead of at the deadline.
            item->setCancelHook([weakTimer = std::weak_ptr<asio::steady_timer>(timer), strand] {
                asio::post(strand, [weakTimer] {
                    if (auto pending = weakTimer.lock()) pending->cancel();
                });
            });
            if (item->isCancelled()) timer->cancel();  // cancelled before the hook was in place
        });
    }

    std::shared_ptr<DispatchTimerSource> makeTimerSource(std::function<void()> handler) override {
        return std::make_shared<StrandTimerSource>(strand_, std::move(handler));
    }

    bool isCurrent() const override { return strand_.running_in_this_thread(); }
    DispatchTime now() const override { return ThreadedRuntime::monotonicNow(); }
    double wallNow() const override { return wallClockNow(); }

    Strand strand_;

  private:
    std::string label_;
    std::shared_ptr<std::atomic<long>> liveQueues_;
};

}  // namespace

struct ThreadedRuntime::Core {
    explicit Core(Settings settings)
        : work(asio::make_work_guard(context)), pool(context, std::move(settings)) {}

    // Any number of threads may run it: the pool grows.
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    WorkerPool pool;
    std::shared_ptr<std::atomic<long>> liveQueues = std::make_shared<std::atomic<long>>(0);
};

ThreadedRuntime::ThreadedRuntime(unsigned threads, std::string threadLabel)
    : ThreadedRuntime(Settings{.baseWorkers = threads,
                               .maxWorkers = std::max(threads, Settings{}.maxWorkers),
                               .threadLabel = std::move(threadLabel)}) {}

ThreadedRuntime::ThreadedRuntime(Settings settings)
    : core_(std::make_unique<Core>(std::move(settings))) {}

ThreadedRuntime::~ThreadedRuntime() {
    if (core_->pool.isWorkerThread()) {
        // The last reference went inside one of our own blocks, which cannot wait for itself:
        // a thread of its own tears down once this block has returned.
        std::thread([core = std::move(core_)]() mutable { tearDown(std::move(core)); }).detach();
        return;
    }
    tearDown(std::move(core_));
}

void ThreadedRuntime::tearDown(std::unique_ptr<Core> core) {
    core->work.reset();
    core->pool.stop();
    const auto liveQueues = core->liveQueues;
    // Pending handlers are destroyed here, while the context's services still exist.
    core.reset();
    precondition(liveQueues->load() == 0, "a dispatch queue outlived its runtime");
}

std::shared_ptr<ThreadedRuntime> ThreadedRuntime::shared() {
    // Leaked on purpose: queues of static objects may still exist when the process exits.
    static auto* runtime =
        new std::shared_ptr<ThreadedRuntime>(std::make_shared<ThreadedRuntime>());
    return *runtime;
}

std::shared_ptr<DispatchQueue> ThreadedRuntime::makeQueue(std::string label) {
    return std::make_shared<StrandQueue>(
        asio::make_strand(PoolExecutor(core_->context.get_executor(), &core_->pool)),
        std::move(label), core_->liveQueues);
}

asio::io_context& ThreadedRuntime::context() {
    return core_->context;
}

unsigned ThreadedRuntime::workerCount() const {
    return core_->pool.workerCount();
}

unsigned ThreadedRuntime::peakWorkerCount() const {
    return core_->pool.peakWorkerCount();
}

DispatchTime ThreadedRuntime::now() const {
    return monotonicNow();
}

double ThreadedRuntime::wallNow() const {
    return wallClockNow();
}

DispatchTime ThreadedRuntime::monotonicNow() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return DispatchTime{static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())};
}

Strand& strandOf(DispatchQueue& queue) {
    auto* strandQueue = dynamic_cast<StrandQueue*>(&queue);
    precondition(strandQueue != nullptr, "the queue does not belong to a threaded runtime");
    return strandQueue->strand_;
}

}  // namespace Platform
