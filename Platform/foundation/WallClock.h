#pragma once

#include <functional>

namespace Platform {

// Wall-clock time as seconds since 1970. Components take a `WallClock` so tests can step it.
using WallClock = std::function<double()>;

double wallClockNow();

}  // namespace Platform
