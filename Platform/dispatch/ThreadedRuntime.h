#pragma once

#include <memory>
#include <string>

#include "Platform/dispatch/DispatchRuntime.h"

namespace asio {
class io_context;
}

namespace Platform {

// Real threads and clocks: one Asio `io_context` run by a few worker threads; every queue is a
// strand on it, so blocks of one queue never overlap while different queues run in parallel.
// Queues, timers and sockets made from a runtime must be gone before it is; its destructor
// stops the workers and destroys the work still pending.
class ThreadedRuntime final : public DispatchRuntime {
  public:
    explicit ThreadedRuntime(unsigned threads = 2, std::string threadLabel = "dispatch");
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

    // The monotonic clock every threaded runtime shares.
    static DispatchTime monotonicNow();

    struct Core;

  private:
    std::unique_ptr<Core> core_;
};

}  // namespace Platform
