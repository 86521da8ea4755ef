#include "Platform/foundation/QualityOfService.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

namespace {

using Mapping = QualityOfServiceMapping;

bool tryRealtime() {
    sched_param parameters{};
    parameters.sched_priority = Mapping::realtimePriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

id_t currentThread() {
    return static_cast<id_t>(::syscall(SYS_gettid));
}

// Moves the thread's nice value to `value` only in the direction the class asks for: a thread
// already above a raising class, or already below a lowering one, stays where it is. On Linux
// a nice value set for a thread id applies to that thread alone.
ThreadPriority niceOrUnchanged(int value) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, currentThread());
    if (errno != 0) return ThreadPriority::unchanged;
    const bool raising = value < 0;
    if (raising ? current <= value : current >= value) return ThreadPriority::unchanged;
    if (::setpriority(PRIO_PROCESS, currentThread(), value) != 0) return ThreadPriority::unchanged;
    return raising ? ThreadPriority::raised : ThreadPriority::lowered;
}

// A thread made by a real-time thread inherits its policy; the default class leaves it.
void leaveRealtime() {
    int policy = SCHED_OTHER;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return;
    if (policy == SCHED_OTHER) return;
    parameters.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters);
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
            leaveRealtime();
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
