#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/dispatch/DispatchQueue.h"

namespace Platform {

// A repeating timer on a queue: first fires `first` from now, then every `interval` on a fixed
// grid (ticks do not drift with handler time); deadlines passed while the queue was busy fold
// into one tick that runs as soon as it can. `leeway` is how late a tick may come for the system's
// convenience; these runtimes fire at the deadline and never early. A cancelled or destroyed timer
// never fires again, even a tick already due: the check happens on the queue right before the
// handler runs.
class DispatchTimer {
  public:
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds first,
                  std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway,
                  std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Any thread; idempotent.
    void cancel();
    std::chrono::nanoseconds interval() const;
    std::chrono::nanoseconds leeway() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Platform
