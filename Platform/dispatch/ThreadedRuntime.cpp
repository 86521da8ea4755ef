#include "Platform/dispatch/ThreadedRuntime.h"

#include <atomic>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/dispatch/AsioStrand.h"

#include "Platform/foundation/Precondition.h"
#include "Platform/foundation/ThreadName.h"
#include "Platform/foundation/WallClock.h"

namespace Platform {

namespace {

class StrandQueue final : public DispatchQueue {
  public:
    StrandQueue(asio::io_context& context, std::string label,
                std::shared_ptr<std::atomic<long>> liveQueues)
        : strand_(asio::make_strand(context)),
          label_(std::move(label)),
          liveQueues_(std::move(liveQueues)) {
        liveQueues_->fetch_add(1, std::memory_order_relaxed);
    }
    ~StrandQueue() override { liveQueues_->fetch_sub(1, std::memory_order_relaxed); }

    const std::string& label() const override { return label_; }

    void async(std::function<void()> block) override { asio::post(strand_, std::move(block)); }

    void asyncAfter(std::chrono::nanoseconds delay,
                    std::shared_ptr<DispatchWorkItem> item) override {
        if (item->isCancelled()) return;
        // The timer is made, armed and cancelled on the strand only, never from two threads.
        asio::post(strand_, [strand = strand_, delay, item = std::move(item)]() mutable {
            auto timer = std::make_shared<asio::steady_timer>(strand, delay);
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
    explicit Core(unsigned threads)
        : context(static_cast<int>(threads)), work(asio::make_work_guard(context)) {}

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> workers;
    std::shared_ptr<std::atomic<long>> liveQueues = std::make_shared<std::atomic<long>>(0);
};

ThreadedRuntime::ThreadedRuntime(unsigned threads, std::string threadLabel)
    : core_(std::make_unique<Core>(threads)) {
    precondition(threads > 0, "a threaded runtime needs a thread");
    for (unsigned i = 0; i < threads; ++i) {
        core_->workers.emplace_back([context = &core_->context, threadLabel] {
            setCurrentThreadName(threadLabel);
            context->run();
        });
    }
}

ThreadedRuntime::~ThreadedRuntime() {
    core_->work.reset();
    core_->context.stop();
    for (auto& worker : core_->workers) worker.join();
    const auto liveQueues = core_->liveQueues;
    // Pending handlers are destroyed here, while the context's services still exist.
    core_.reset();
    precondition(liveQueues->load() == 0, "a dispatch queue outlived its runtime");
}

std::shared_ptr<ThreadedRuntime> ThreadedRuntime::shared() {
    // Leaked on purpose: queues of static objects may still exist when the process exits.
    static auto* runtime =
        new std::shared_ptr<ThreadedRuntime>(std::make_shared<ThreadedRuntime>());
    return *runtime;
}

std::shared_ptr<DispatchQueue> ThreadedRuntime::makeQueue(std::string label) {
    return std::make_shared<StrandQueue>(core_->context, std::move(label), core_->liveQueues);
}

asio::io_context& ThreadedRuntime::context() {
    return core_->context;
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
