#include "Platform/foundation/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {

void preconditionFailure(const char* message, std::source_location where) {
    std::fprintf(stderr, "Precondition failed: %s (%s:%u, %s)\n", message, where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
}

}  // namespace Platform
