#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace Platform {

// A block of work that can be cancelled until it starts. The queue checks the flag right
// before running it, so a cancel made on that queue always wins; a cancel from another thread
// wins unless the block has already begun.
class DispatchWorkItem {
  public:
    explicit DispatchWorkItem(std::function<void()> block) : block_(std::move(block)) {}
    DispatchWorkItem(const DispatchWorkItem&) = delete;
    DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

    // Any thread. Releases the runtime's hold on the item early (a pending timer, say).
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // On the queue the item was scheduled on: runs the block unless cancelled.
    void perform();

    // For runtimes: called once, on the first `cancel`, if set before it.
    void setCancelHook(std::function<void()> hook);

  private:
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
    std::mutex hookLock_;
    std::function<void()> cancelHook_;  // guarded by hookLock_
};

}  // namespace Platform
