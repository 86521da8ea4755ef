#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace Platform {

// A point on a runtime's monotonic clock: nanoseconds since an origin of the runtime's
// choosing. Only differences between two points of the same runtime mean anything.
struct DispatchTime {
    std::uint64_t nanoseconds = 0;

    // Whole microseconds, as the control protocol's ping and pong carry them.
    std::uint64_t microseconds() const { return nanoseconds / 1000; }

    friend auto operator<=>(const DispatchTime&, const DispatchTime&) = default;
};

inline DispatchTime operator+(DispatchTime time, std::chrono::nanoseconds offset) {
    return DispatchTime{time.nanoseconds + static_cast<std::uint64_t>(offset.count())};
}

inline std::chrono::nanoseconds operator-(DispatchTime later, DispatchTime earlier) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(later.nanoseconds) -
                                    static_cast<std::int64_t>(earlier.nanoseconds));
}

// Seconds as constants are written (0.05, 120) to the clock's unit; negative counts as 0.
inline std::chrono::nanoseconds seconds(double value) {
    if (!(value > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(value * 1e9 + 0.5));
}

inline double inSeconds(std::chrono::nanoseconds duration) {
    return static_cast<double>(duration.count()) / 1e9;
}

}  // namespace Platform
