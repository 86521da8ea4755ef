#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/foundation/QualityOfService.h"

namespace asio {
class io_context;
}

namespace Platform {

// The threads that run an `io_context` for a threaded runtime, and more of them when needed.
//
// Design: queues block (an `fsync` in a registry write, a keychain `flock`), and a block that
// waits holds its worker. So that waiting never delays other queues' timers and blocks, the
// pool grows: every function the context runs is bracketed by `Busy` marks (see PoolExecutor),
// and a monitor thread, woken only while every worker is inside a function, adds a worker once
// all of them have been inside the same one for `stuckAfter`, up to `maxWorkers`. When the
// pool has not been all busy for `retireAfter`, the monitor sends one worker beyond
// `baseWorkers` away, and again after each further `retireAfter`. (Asio hands completions to
// whichever worker waits, so no single worker ever idles that long by itself while a timer
// runs: the decision has to be the pool's.) An idle pool of base workers costs nothing: the
// monitor sleeps until a worker's mark makes all of them busy.
class WorkerPool {
  public:
    struct Settings {
        unsigned baseWorkers = 2;
        unsigned maxWorkers = 64;
        // Short beside the 50 ms tick it protects, long beside a scheduler's time slice.
        std::chrono::nanoseconds stuckAfter = std::chrono::milliseconds(10);
        std::chrono::nanoseconds retireAfter = std::chrono::seconds(10);
        std::string threadLabel = "dispatch";
        QualityOfService quality = QualityOfService::defaultClass;
    };

    WorkerPool(asio::io_context& context, Settings settings);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Stops the context and joins every worker and the monitor. Work still queued stays in
    // the context, for its owner to destroy.
    void stop();

    // Whether the calling thread is one of this pool's workers.
    bool isWorkerThread() const;

    // Live workers now, and the most there have been.
    unsigned workerCount() const;
    unsigned peakWorkerCount() const;

    // Marks the calling worker busy for its lifetime. Nested marks count once; threads that
    // are not this pool's workers are not counted.
    class Busy {
      public:
        explicit Busy(WorkerPool* pool) noexcept;
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        WorkerPool* pool_;
        bool outermost_ = false;
    };

  private:
    struct Worker {
        std::atomic<std::int64_t> busySince{0};  // steady-clock nanoseconds; 0 while idle
        int depth = 0;                           // its own thread only
        bool extra = false;
        bool finished = false;  // guarded by lock_
        std::thread thread;
    };

    void spawn(bool extra);                 // lock_ held
    void run(Worker* worker);               // a worker's thread
    bool retire(Worker* worker);            // a worker's thread
    void monitor();                         // the monitor's thread
    bool allStuck(std::int64_t now) const;  // lock_ held
    void reapFinished(std::unique_lock<std::mutex>& lock);
    void enter(Worker* worker);
    void leave(Worker* worker);

    asio::io_context& context_;
    const Settings settings_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::list<std::unique_ptr<Worker>> workers_;  // guarded by lock_
    bool stopping_ = false;                       // guarded by lock_
    bool woken_ = false;                          // guarded by lock_
    unsigned peak_ = 0;                           // guarded by lock_
    unsigned retireRequests_ = 0;                 // guarded by lock_
    std::atomic<unsigned> live_{0};               // written under lock_
    std::atomic<unsigned> busy_{0};
    // Marks that made every worker busy. While they keep coming the monitor looks every
    // `stuckAfter` and is not woken for each (a wake-up per block, with one worker); after a
    // quiet look it waits to be woken again.
    std::atomic<std::uint64_t> allBusyMarks_{0};
    std::atomic<bool> monitorAwaitsBusy_{false};
    std::thread monitor_;
};

}  // namespace Platform
