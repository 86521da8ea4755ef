/*
 * Shortens a dotted label to fit a thread name and applies it to the calling thread.
 */
#include "Platform/foundation/ThreadName.h"

#include <pthread.h>

namespace Platform {

namespace {
constexpr std::size_t limit = 15;
}

std::string threadNameFor(std::string_view label) {
    if (label.size() <= limit) return std::string(label);
    const auto tail = label.substr(label.size() - limit);
    // The cut may fall inside a part: "io.kaldro.kaldro.monitor.send" leaves "ro.monitor.send",
    // and dropping up to the first dot gives "monitor.send".
    const auto dot = tail.find('.');
    if (dot == std::string_view::npos || dot + 1 == tail.size()) return std::string(tail);
    return std::string(tail.substr(dot + 1));
}

void setCurrentThreadName(std::string_view label) {
    const auto name = threadNameFor(label);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace Platform
