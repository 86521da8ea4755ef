#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "AllocationGuard.h"

using TestSupport::AllocationGuard;

// The guard must see what it is meant to catch, or a clean result proves nothing.
TEST(AllocationGuard, SeesNewMallocAndLocks) {
    std::mutex mutex;
    AllocationGuard guard;
    // Through volatile pointers, so that the compiler cannot elide the pairs.
    int* volatile boxed = new int(7);
    delete boxed;
    void* volatile raw = std::malloc(16);
    std::free(raw);
    { std::lock_guard<std::mutex> hold(mutex); }
    const auto allocations = guard.allocations();
    const auto locks = guard.locks();
    EXPECT_EQ(allocations, 2u);
    if (AllocationGuard::countsLocks()) {
        EXPECT_EQ(locks, 1u);
    }
}

TEST(AllocationGuard, IgnoresOtherThreads) {
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        auto boxed = std::make_unique<int>(1);
    });
    AllocationGuard guard;
    go.store(true);
    other.join();
    EXPECT_EQ(guard.allocations(), 0u);
}
