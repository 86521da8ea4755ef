#include "Platform/dispatch/DispatchGroup.h"

#include "Platform/foundation/Precondition.h"

namespace Platform {

void DispatchGroup::enter() {
    std::lock_guard guard(lock_);
    ++outstanding_;
}

void DispatchGroup::leave() {
    std::lock_guard guard(lock_);
    precondition(outstanding_ > 0, "unbalanced DispatchGroup::leave");
    if (--outstanding_ == 0) emptied_.notify_all();
}

bool DispatchGroup::wait(std::chrono::nanoseconds timeout) {
    std::unique_lock guard(lock_);
    return emptied_.wait_for(guard, timeout, [this] { return outstanding_ == 0; });
}

}  // namespace Platform
