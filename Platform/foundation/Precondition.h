#pragma once

#include <source_location>

namespace Platform {

// Stops the program with `message` and the caller's location. For violated programming
// preconditions only; errors that input can cause are values, never this.
[[noreturn]] void preconditionFailure(const char* message,
                                      std::source_location where = std::source_location::current());

inline void precondition(bool condition, const char* message,
                         std::source_location where = std::source_location::current()) {
    if (!condition) [[unlikely]] {
        preconditionFailure(message, where);
    }
}

}  // namespace Platform
