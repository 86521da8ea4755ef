#pragma once

#include <string_view>

namespace Platform {

// How urgent a thread's work is, in the platform's four classes; Linux knows only scheduling
// policies and nice values, so `applyToCurrentThread` maps them once, for every thread we make.
enum class QualityOfService { userInteractive, userInitiated, defaultClass, utility, background };

// What the system granted; a refusal is not an error, the thread then runs at default priority.
enum class ThreadPriority {
    realtime,  // SCHED_FIFO at `realtimePriority`
    raised,    // a negative nice value
    lowered,   // a positive nice value
    unchanged,
};

struct QualityOfServiceMapping {
    // Below the audio threads of the hosts we run in (JACK's default is 10): ours must never
    // preempt the render thread.
    static constexpr int realtimePriority = 2;
    static constexpr int userInteractiveNice = -10;
    static constexpr int userInitiatedNice = -5;
    static constexpr int utilityNice = 5;
    static constexpr int backgroundNice = 10;
};

// user-interactive: SCHED_FIFO at a low priority when the process may use it, else nice −10
// when permitted; user-initiated: nice −5 when permitted; utility and background: nice 5 and
// 10; default: ordinary scheduling at the inherited nice value. A nice value only ever moves
// the way the class points. Applies to the calling thread only.
ThreadPriority applyToCurrentThread(QualityOfService quality);

std::string_view describe(ThreadPriority priority);

}  // namespace Platform
