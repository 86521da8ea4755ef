#pragma once

namespace Platform {

// Stops the program with `message` and the caller's location. For violated programming
// preconditions only; errors that input can cause are values, never this.
[[noreturn]] void preconditionFailure(const char* message, const char* file, int line);

inline void precondition(bool condition, const char* message, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
    if (!condition) [[unlikely]] {
        preconditionFailure(message, file, line);
    }
}

}  // namespace Platform
