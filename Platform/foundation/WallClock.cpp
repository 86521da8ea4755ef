/*
 * Reads the system clock as fractional seconds; adjustments can move it backwards.
 */
#include "Platform/foundation/WallClock.h"

#include <chrono>

namespace Platform {

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace Platform
