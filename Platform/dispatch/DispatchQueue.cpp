#include "Platform/dispatch/DispatchQueue.h"

#include "Platform/foundation/Precondition.h"

namespace Platform {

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
