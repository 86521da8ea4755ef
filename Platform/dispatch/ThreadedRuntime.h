#pragma once

#include <memory>
#include <string>

#include "Platform/dispatch/DispatchRuntime.h"
#include "Platform/dispatch/WorkerPool.h"

namespace asio {
class io_context;
}

namespace Platform {

// Real threads and clocks: one Asio `io_context` run by a worker pool; every queue is a strand
// on it, so blocks of one queue never overlap while different queues run in parallel. The pool
// adds workers while all of them are held by long blocks (see WorkerPool), so a queue that
// waits on the disk never delays another queue's timers.
// Queues, timers and sockets made from a runtime must be gone before it is; its destructor
// stops the workers and destroys the work still pending. When the last reference goes inside
// one of its own blocks, that teardown finishes on a thread of its own after the block.
class ThreadedRuntime final : public DispatchRuntime {
  public:
    using Settings = WorkerPool::Settings;

    explicit ThreadedRuntime(unsigned threads = 2, std::string threadLabel = "dispatch");
    explicit ThreadedRuntime(Settings settings);
    ~ThreadedRuntime() override;
    ThreadedRuntime(const ThreadedRuntime&) = delete;
    ThreadedRuntime& operator=(const ThreadedRuntime&) = delete;

    // The process's runtime for components that are not given one; never destroyed.
    static std::shared_ptr<ThreadedRuntime> shared();

    std::shared_ptr<DispatchQueue> makeQueue(std::string label) override;
    DispatchTime now() const override;
    double wallNow() const override;

    // For sockets of this runtime (see AsioStrand.h).
    asio::io_context& context();

    // Workers now and at most so far.
    unsigned workerCount() const;
    unsigned peakWorkerCount() const;

    // The monotonic clock every threaded runtime shares.
    static DispatchTime monotonicNow();

  private:
    struct Core;
    static void tearDown(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
};

}  // namespace Platform
