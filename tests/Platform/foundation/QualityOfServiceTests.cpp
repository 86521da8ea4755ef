#include "Platform/foundation/QualityOfService.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace Platform {
namespace {

struct Observed {
    ThreadPriority granted;
    int policy;
    int realtimePriority;
    int nice;
};

// On a fresh thread, so the test runner's own thread keeps its priority.
Observed applyOnNewThread(QualityOfService quality) {
    Observed observed{};
    std::thread([&] {
        observed.granted = applyToCurrentThread(quality);
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &observed.policy, &parameters);
        observed.realtimePriority = parameters.sched_priority;
        errno = 0;
        observed.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }).join();
    return observed;
}

// Whatever the system grants, the thread is in the state the answer claims; a refusal leaves
// it as it was.
TEST(QualityOfService, TheThreadRunsAsGrantedAndARefusalLeavesItAlone) {
    using Mapping = QualityOfServiceMapping;
    const int inherited = ::getpriority(PRIO_PROCESS, 0);
    struct Case {
        QualityOfService quality;
        int niceWhenGranted;
    };
    for (const auto& [quality, niceWhenGranted] :
         {Case{QualityOfService::userInteractive, Mapping::userInteractiveNice},
          Case{QualityOfService::userInitiated, Mapping::userInitiatedNice},
          Case{QualityOfService::defaultClass, inherited},
          Case{QualityOfService::utility, Mapping::utilityNice},
          Case{QualityOfService::background, Mapping::backgroundNice}}) {
        const auto observed = applyOnNewThread(quality);
        SCOPED_TRACE(std::string(describe(observed.granted)));
        switch (observed.granted) {
            case ThreadPriority::realtime:
                EXPECT_EQ(quality, QualityOfService::userInteractive);
                EXPECT_EQ(observed.policy, SCHED_FIFO);
                EXPECT_EQ(observed.realtimePriority, Mapping::realtimePriority);
                break;
            case ThreadPriority::raised:
            case ThreadPriority::lowered:
                EXPECT_EQ(observed.policy, SCHED_OTHER);
                EXPECT_EQ(observed.nice, niceWhenGranted);
                EXPECT_EQ(observed.granted == ThreadPriority::raised, niceWhenGranted < 0);
                break;
            case ThreadPriority::unchanged:
                EXPECT_EQ(observed.policy, SCHED_OTHER);
                EXPECT_EQ(observed.nice, inherited);
                break;
        }
    }
    // Lowering needs no permission, so those two are granted unless already lower.
    if (inherited < Mapping::utilityNice) {
        EXPECT_EQ(applyOnNewThread(QualityOfService::utility).granted, ThreadPriority::lowered);
        EXPECT_EQ(applyOnNewThread(QualityOfService::background).granted, ThreadPriority::lowered);
    }
}

// A second class never moves a thread against the way it points, and the default class takes a
// thread that inherited a real-time policy back to ordinary scheduling.
TEST(QualityOfService, LaterClassesOnlyMoveTheWayTheyPoint) {
    std::thread([] {
        const auto first = applyToCurrentThread(QualityOfService::userInteractive);
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        if (first == ThreadPriority::raised) {
            // Already at nice −10: user-initiated (−5) would lower it.
            EXPECT_EQ(applyToCurrentThread(QualityOfService::userInitiated),
                      ThreadPriority::unchanged);
            EXPECT_EQ(::getpriority(PRIO_PROCESS, tid),
                      QualityOfServiceMapping::userInteractiveNice);
        }
        applyToCurrentThread(QualityOfService::defaultClass);
        int policy = -1;
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &policy, &parameters);
        EXPECT_EQ(policy, SCHED_OTHER) << describe(first);
        EXPECT_EQ(applyToCurrentThread(QualityOfService::background), ThreadPriority::lowered);
        EXPECT_EQ(applyToCurrentThread(QualityOfService::utility), ThreadPriority::unchanged);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), QualityOfServiceMapping::backgroundNice);
    }).join();
}

}  // namespace
}  // namespace Platform
