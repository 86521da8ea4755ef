#include "Platform/dispatch/DispatchWorkItem.h"

namespace Platform {

void DispatchWorkItem::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::function<void()> hook;
    {
        std::lock_guard guard(hookLock_);
        hook = std::move(cancelHook_);
        cancelHook_ = nullptr;
    }
    if (hook) hook();
}

void DispatchWorkItem::perform() {
    if (isCancelled()) return;
    {
        std::lock_guard guard(hookLock_);
        cancelHook_ = nullptr;
    }
    if (block_) block_();
}

void DispatchWorkItem::setCancelHook(std::function<void()> hook) {
    std::lock_guard guard(hookLock_);
    if (!isCancelled()) cancelHook_ = std::move(hook);
}

}  // namespace Platform
