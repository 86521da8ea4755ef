#pragma once

#include <cstdint>

namespace TestSupport {

// Counts heap allocations (operator new, malloc, calloc, realloc, aligned forms) and, outside
// sanitizer builds, mutex locks made on the constructing thread while the guard lives.
// Guards do not nest.
class AllocationGuard {
  public:
    AllocationGuard();
    ~AllocationGuard();
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

    std::uint64_t allocations() const;
    std::uint64_t locks() const;
    // False where the build cannot see locks (sanitizers own pthread_mutex_lock there).
    static bool countsLocks();
};

}  // namespace TestSupport
