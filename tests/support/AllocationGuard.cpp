#include "AllocationGuard.h"

#include <cstddef>
#include <cstdlib>

#if defined(KALDRO_SANITIZED)
// Exported by the address and thread sanitizer runtimes of both gcc and clang.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" void __sanitizer_print_stack_trace();
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace {
thread_local bool armed = false;
thread_local std::uint64_t allocationCount = 0;
thread_local std::uint64_t lockCount = 0;

inline void noteAllocation() {
    if (armed) ++allocationCount;
}
}  // namespace

#if defined(KALDRO_SANITIZED)

// The sanitizer's allocator serves every allocation (new included) and reports each here.
namespace {
// KALDRO_TRACE_ALLOCATIONS=1 prints where each counted allocation comes from.
const bool traceAllocations = std::getenv("KALDRO_TRACE_ALLOCATIONS") != nullptr;
void onMalloc(const volatile void*, std::size_t) {
    if (armed && traceAllocations) __sanitizer_print_stack_trace();
    noteAllocation();
}
void onFree(const volatile void*) {}
[[maybe_unused]] const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace

namespace TestSupport {
bool AllocationGuard::countsLocks() {
    return false;
}
}  // namespace TestSupport

#else

// Interpose the C allocator (operator new ends up here too) and forward to glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    noteAllocation();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return 12;  // ENOMEM
    *out = pointer;
    return 0;
}

using LockFunction = int (*)(pthread_mutex_t*);
LockFunction realLock() {
    static const auto function =
        reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return function;
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (armed) ++lockCount;
    return realLock()(mutex);
}
}

namespace TestSupport {
bool AllocationGuard::countsLocks() {
    return true;
}
}  // namespace TestSupport

#endif

namespace TestSupport {

AllocationGuard::AllocationGuard() {
#if !defined(KALDRO_SANITIZED)
    (void)realLock();  // resolve before arming
#endif
    allocationCount = 0;
    lockCount = 0;
    armed = true;
}

AllocationGuard::~AllocationGuard() {
    armed = false;
}

std::uint64_t AllocationGuard::allocations() const {
    return allocationCount;
}
std::uint64_t AllocationGuard::locks() const {
    return lockCount;
}

}  // namespace TestSupport
