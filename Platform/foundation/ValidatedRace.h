#pragma once

// Sequence-counter hand-overs copy plain data while a writer may be overwriting it, and then
// check the counter to throw a torn copy away. ThreadSanitizer would report each such copy as
// a race; a `ValidatedRace` scope tells it not to track the accesses made inside. It compiles
// to nothing in every other build.
#if defined(__SANITIZE_THREAD__)
#define KALDRO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KALDRO_THREAD_SANITIZER 1
#endif
#endif

#if defined(KALDRO_THREAD_SANITIZER)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace Platform {

// Holds no atomics inside: synchronisation must happen outside the scope.
class ValidatedRace {
  public:
#if defined(KALDRO_THREAD_SANITIZER)
    ValidatedRace() noexcept {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~ValidatedRace() {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    ValidatedRace() noexcept {}
    ~ValidatedRace() {}  // user-provided: a scope guard is not an unused variable
#endif
    ValidatedRace(const ValidatedRace&) = delete;
    ValidatedRace& operator=(const ValidatedRace&) = delete;
};

}  // namespace Platform
