#include "Platform/dispatch/DispatchQueue.h"

#include <mutex>
#include <utility>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {

// Any runtime's source: one delayed work item per arming.
class WorkItemTimerSource final : public DispatchTimerSource,
                                  public std::enable_shared_from_this<WorkItemTimerSource> {
  public:
    WorkItemTimerSource(DispatchQueue& queue, std::function<void()> handler)
        : queue_(queue), handler_(std::move(handler)) {}

    void arm(DispatchTime deadline) override {
        auto item = std::make_shared<DispatchWorkItem>([weak = weak_from_this()] {
            if (auto source = weak.lock()) source->handler_();
        });
        std::shared_ptr<DispatchWorkItem> replaced;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            replaced = std::exchange(pending_, item);
        }
        if (replaced) replaced->cancel();
        const auto now = queue_.now();
        queue_.asyncAfter(deadline > now ? deadline - now : std::chrono::nanoseconds(0),
                          std::move(item));
    }

    void cancel() override {
        std::shared_ptr<DispatchWorkItem> pending;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            pending = std::move(pending_);
        }
        if (pending) pending->cancel();
    }

  private:
    // The timer that owns this source holds the queue too.
    DispatchQueue& queue_;
    const std::function<void()> handler_;
    std::mutex lock_;
    bool cancelled_ = false;                     // guarded by lock_
    std::shared_ptr<DispatchWorkItem> pending_;  // guarded by lock_
};

}  // namespace

std::shared_ptr<DispatchTimerSource> DispatchQueue::makeTimerSource(std::function<void()> handler) {
    return std::make_shared<WorkItemTimerSource>(*this, std::move(handler));
}

std::shared_ptr<DispatchWorkItem> DispatchQueue::asyncAfter(std::chrono::nanoseconds delay,
                                                            std::function<void()> block) {
    auto item = std::make_shared<DispatchWorkItem>(std::move(block));
    asyncAfter(delay, item);
    return item;
}

void DispatchQueue::assertCurrent(const char* what) const {
    precondition(isCurrent(), what);
}

}  // namespace Platform
