#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Platform {

// Counts outstanding pieces of work; `wait` blocks the calling thread until none is left.
// Real time on every runtime: a simulated queue cannot make progress while its only thread
// waits, so code under simulation does not wait on groups.
class DispatchGroup {
  public:
    void enter();
    // Precondition: matches an earlier `enter`.
    void leave();
    // True when the count reached zero within `timeout`.
    [[nodiscard]] bool wait(std::chrono::nanoseconds timeout);

  private:
    std::mutex lock_;
    std::condition_variable emptied_;
    long outstanding_ = 0;  // guarded by lock_
};

}  // namespace Platform
