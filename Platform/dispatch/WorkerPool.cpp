#include "Platform/dispatch/WorkerPool.h"

#include <asio/io_context.hpp>

#include "Platform/foundation/Precondition.h"
#include "Platform/foundation/ThreadName.h"

namespace Platform {

namespace {

// How often a spare worker looks up from waiting to see whether it has been sent away.
constexpr auto retireCheck = std::chrono::milliseconds(100);

// The worker the calling thread is, and its pool; null on every other thread.
thread_local WorkerPool* currentPool = nullptr;
// Untyped because `Worker` is private to the pool and cannot be named at this scope.
thread_local void* currentWorker = nullptr;

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WorkerPool::WorkerPool(asio::io_context& context, Settings settings)
    : context_(context), settings_(std::move(settings)) {
    precondition(settings_.baseWorkers > 0, "a worker pool needs a worker");
    precondition(settings_.maxWorkers >= settings_.baseWorkers, "more base workers than allowed");
    precondition(settings_.stuckAfter.count() > 0 && settings_.retireAfter.count() > 0,
                 "a worker pool needs positive time limits");
    // `spawn` needs the lock, and the monitor cannot look at the pool until the constructor lets
    // go of it.
    std::lock_guard guard(lock_);
    for (unsigned i = 0; i < settings_.baseWorkers; ++i) spawn(false);
    monitor_ = std::thread([this] { monitor(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::stop() {
    {
        std::lock_guard guard(lock_);
        // Lets the destructor follow an explicit `stop` without joining twice.
        if (stopping_) return;
        stopping_ = true;
    }
    context_.stop();
    wake_.notify_all();
    // The monitor goes first: it alone spawns and reaps once the pool is built, so afterwards the
    // list is final. Workers are then joined without the lock, which they may still need in
    // `enter` or `retire`.
    if (monitor_.joinable()) monitor_.join();
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard guard(lock_);
        workers = std::move(workers_);
    }
    for (auto& worker : workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

bool WorkerPool::isWorkerThread() const {
    return currentPool == this;
}

unsigned WorkerPool::workerCount() const {
    return live_.load();
}

unsigned WorkerPool::peakWorkerCount() const {
    std::lock_guard guard(lock_);
    return peak_;
}

void WorkerPool::spawn(bool extra) {
    auto worker = std::make_unique<Worker>();
    worker->extra = extra;
    Worker* raw = worker.get();
    workers_.push_back(std::move(worker));
    live_.fetch_add(1);
    peak_ = std::max(peak_, live_.load());
    // The caller's lock also covers this assignment: the new thread cannot mark itself finished,
    // and so be joined, before `thread` is set.
    raw->thread = std::thread([this, raw] { run(raw); });
}

void WorkerPool::run(Worker* worker) {
    setCurrentThreadName(settings_.threadLabel);
    applyToCurrentThread(settings_.quality);
    currentPool = this;
    currentWorker = worker;
    if (!worker->extra) {
        context_.run();
        return;
    }
    // Extra workers run at most one function per turn, so they can notice a retire request; base
    // workers stay in `run` until the context stops.
    while (!context_.stopped()) {
        context_.run_one_for(retireCheck);
        if (retire(worker)) return;
    }
}

// Any extra worker may take a request, and each request sends away exactly one. During a stop none
// is taken, as `stop` joins them all.
bool WorkerPool::retire(Worker* worker) {
    std::lock_guard guard(lock_);
    if (stopping_ || retireRequests_ == 0) return false;
    --retireRequests_;
    worker->finished = true;
    live_.fetch_sub(1);
    woken_ = true;  // the monitor joins the thread
    wake_.notify_all();
    return true;
}

void WorkerPool::enter(Worker* worker) {
    if (worker->depth++ > 0) return;
    worker->busySince.store(steadyNanoseconds(), std::memory_order_relaxed);
    // Only when this mark makes every worker busy, and the monitor waits to hear it (it says
    // so before it counts the busy ones: one of the two sees the other).
    if (busy_.fetch_add(1) + 1 < live_.load()) return;
    allBusyMarks_.fetch_add(1);
    if (!monitorAwaitsBusy_.load()) return;
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void WorkerPool::leave(Worker* worker) {
    if (--worker->depth > 0) return;
    worker->busySince.store(0, std::memory_order_relaxed);
    busy_.fetch_sub(1);
}

WorkerPool::Busy::Busy(WorkerPool* pool) noexcept : pool_(pool) {
    if (currentPool != pool_ || currentWorker == nullptr) return;
    // Set for nested marks too: it means the destructor owes a `leave`, while `depth` decides
    // which mark changes the count.
    outermost_ = true;
    pool_->enter(static_cast<Worker*>(currentWorker));
}

WorkerPool::Busy::~Busy() {
    if (outermost_) pool_->leave(static_cast<Worker*>(currentWorker));
}

// A worker that finished one function and began another has a fresh start time, so a pool that is
// busy but moving does not count as stuck.
bool WorkerPool::allStuck(std::int64_t now) const {
    const auto limit = settings_.stuckAfter.count();
    for (const auto& worker : workers_) {
        if (worker->finished) continue;
        const auto since = worker->busySince.load(std::memory_order_relaxed);
        if (since == 0 || now - since < limit) return false;
    }
    return true;
}

// Joins outside the lock, so the caller must check shared state again afterwards.
void WorkerPool::reapFinished(std::unique_lock<std::mutex>& lock) {
    std::list<std::unique_ptr<Worker>> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->finished) {
            finished.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    if (finished.empty()) return;
    lock.unlock();
    for (auto& worker : finished) worker->thread.join();  // it has left its loop already
    lock.lock();
}

void WorkerPool::monitor() {
    setCurrentThreadName(settings_.threadLabel + ".monitor");
    std::unique_lock lock(lock_);
    std::uint64_t marksSeen = allBusyMarks_.load();
    while (!stopping_) {
        reapFinished(lock);
        if (stopping_) break;
        const auto marks = allBusyMarks_.load();
        const bool active = marks != marksSeen;
        marksSeen = marks;
        if (!active) monitorAwaitsBusy_.store(true);
        if (!active && busy_.load() < live_.load()) {
            // A mark that makes every worker busy sets `woken_` under this lock: none is lost.
            const auto woken = [&] { return stopping_ || woken_; };
            const unsigned spare = live_.load() - settings_.baseWorkers - retireRequests_;
            if (spare == 0) {
                wake_.wait(lock, woken);
            } else if (!wake_.wait_for(lock, settings_.retireAfter, woken)) {
                ++retireRequests_;  // not all busy for that long: one spare may go
            }
            woken_ = false;
            monitorAwaitsBusy_.store(false);
            continue;
        }
        monitorAwaitsBusy_.store(false);
        wake_.wait_for(lock, settings_.stuckAfter, [&] { return stopping_; });
        if (stopping_) break;
        if (live_.load() < settings_.maxWorkers && allStuck(steadyNanoseconds())) spawn(true);
    }
}

}  // namespace Platform
