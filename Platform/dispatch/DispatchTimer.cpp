#include "Platform/dispatch/DispatchTimer.h"

#include <atomic>

#include "Platform/foundation/Precondition.h"

namespace Platform {

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    std::shared_ptr<DispatchQueue> queue;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds leeway;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    // One source for the timer's life, re-armed each tick: a tick allocates nothing new.
    std::shared_ptr<DispatchTimerSource> source;
    DispatchTime deadline;  // on the queue only, after the first arming

    void start(DispatchTime first) {
        source = queue->makeTimerSource([weak = weak_from_this()] {
            if (auto state = weak.lock()) state->tick();
        });
        deadline = first;
        source->arm(first);
    }

    void tick() {
        if (cancelled.load(std::memory_order_acquire)) return;
        handler();
        if (cancelled.load(std::memory_order_acquire)) return;
        auto next = deadline + interval;
        const auto now = queue->now();
        if (next <= now) {
            // Deadlines passed while the queue was busy fold into one tick, due at once and
            // counted as the latest of them, so the grid goes on after it.
            next = next + interval * ((now - next).count() / interval.count());
        }
        deadline = next;
        source->arm(next);
    }

    void cancel() {
        cancelled.store(true, std::memory_order_release);
        source->cancel();
    }
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds first,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway,
                             std::function<void()> handler)
    : state_(std::make_shared<State>()) {
    precondition(queue != nullptr, "a timer needs a queue");
    precondition(interval.count() > 0, "a repeating timer needs a positive interval");
    state_->queue = std::move(queue);
    state_->interval = interval;
    state_->leeway = leeway;
    state_->handler = std::move(handler);
    state_->start(state_->queue->now() + std::max(first, std::chrono::nanoseconds(0)));
}

DispatchTimer::~DispatchTimer() {
    state_->cancel();
}

void DispatchTimer::cancel() {
    state_->cancel();
}

std::chrono::nanoseconds DispatchTimer::interval() const {
    return state_->interval;
}

std::chrono::nanoseconds DispatchTimer::leeway() const {
    return state_->leeway;
}

}  // namespace Platform
