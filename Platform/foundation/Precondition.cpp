/*
 * Prints the failed precondition with its location, flushes stderr and aborts, so control does not
 * return.
 */
#include "Platform/foundation/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {

void preconditionFailure(const char* message, const char* file, int line) {
    std::fprintf(stderr, "Precondition failed: %s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Platform
