#include "Platform/foundation/QualityOfService.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

using Mapping = QualityOfServiceMapping;

bool tryRealtime() {
    sched_param parameters{};
    parameters.sched_priority = Mapping::realtimePriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// On Linux a nice value set for a thread id applies to that thread alone.
bool tryNice(int value) {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, thread, value) == 0;
}

ThreadPriority niceOrUnchanged(int value) {
    if (!tryNice(value)) return ThreadPriority::unchanged;
    return value < 0 ? ThreadPriority::raised : ThreadPriority::lowered;
}

}  // namespace

ThreadPriority applyToCurrentThread(QualityOfService quality) {
    switch (quality) {
        case QualityOfService::userInteractive:
            if (tryRealtime()) return ThreadPriority::realtime;
            return niceOrUnchanged(Mapping::userInteractiveNice);
        case QualityOfService::userInitiated:
            return niceOrUnchanged(Mapping::userInitiatedNice);
        case QualityOfService::utility:
            return niceOrUnchanged(Mapping::utilityNice);
        case QualityOfService::background:
            return niceOrUnchanged(Mapping::backgroundNice);
        case QualityOfService::defaultClass:
            break;
    }
    return ThreadPriority::unchanged;
}

std::string_view describe(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::realtime:
            return "realtime";
        case ThreadPriority::raised:
            return "raised";
        case ThreadPriority::lowered:
            return "lowered";
        case ThreadPriority::unchanged:
            break;
    }
    return "unchanged";
}

}  // namespace Platform
