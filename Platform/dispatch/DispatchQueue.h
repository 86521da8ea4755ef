#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/dispatch/DispatchTime.h"
#include "Platform/dispatch/DispatchWorkItem.h"

namespace Platform {

// A deadline on a queue that can be moved: a repeating timer re-arms one source per tick
// instead of making a new delayed block each time.
class DispatchTimerSource {
  public:
    virtual ~DispatchTimerSource() = default;
    // Any thread. Runs the source's handler on its queue at `deadline` (at once if it has
    // passed), replacing a deadline armed before that has not come yet; one that has come
    // still runs.
    virtual void arm(DispatchTime deadline) = 0;
    // Any thread; idempotent. Nothing armed runs any more, and later `arm`s do nothing.
    virtual void cancel() = 0;
};

// A serial queue: blocks submitted to it run one at a time, in submission order for blocks due
// at the same time, never two at once. Which thread runs them is the runtime's business.
// Components keep their state on one queue and take time from it too, so the same component
// runs on real threads and real time, or on a simulated runtime's virtual time.
class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;

    virtual const std::string& label() const = 0;

    // Any thread.
    virtual void async(std::function<void()> block) = 0;
    // Any thread. Runs `item` once `delay` has passed, unless it is cancelled first.
    virtual void asyncAfter(std::chrono::nanoseconds delay,
                            std::shared_ptr<DispatchWorkItem> item) = 0;
    std::shared_ptr<DispatchWorkItem> asyncAfter(std::chrono::nanoseconds delay,
                                                 std::function<void()> block);

    // Any thread. `handler` runs on this queue whenever an armed deadline comes. The source
    // must not outlive the queue (a repeating timer holds both).
    virtual std::shared_ptr<DispatchTimerSource> makeTimerSource(std::function<void()> handler);

    // Whether the calling code is running as one of this queue's blocks.
    virtual bool isCurrent() const = 0;
    // Stops the program unless called from one of this queue's blocks.
    void assertCurrent(const char* what = "must be called on its queue") const;

    // The runtime's monotonic clock.
    virtual DispatchTime now() const = 0;
    // The runtime's wall clock: seconds since 1970.
    virtual double wallNow() const = 0;
};

}  // namespace Platform
