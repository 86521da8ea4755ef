#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Linux keeps at most 15 bytes of a thread's name: the longest run of whole trailing
// dot-separated parts of `label` that fits ("io.kaldro.kaldro.monitor.send" → "monitor.send"),
// or the last 15 bytes when even the last part is longer.
std::string threadNameFor(std::string_view label);

// Names the calling thread (best effort) after `label`.
void setCurrentThreadName(std::string_view label);

}  // namespace Platform
