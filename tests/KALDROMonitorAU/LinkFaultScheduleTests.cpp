#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LinkFaultSchedule.h"

namespace KALDROMonitorAU {
namespace {

constexpr int stepsPerSchedule = 60;

// One tiny file system for the whole process: it is made before any thread starts.
TestSupport::TinyFileSystem& fileSystem() {
    static auto made = TestSupport::TinyFileSystem::mount(1 << 20);
    if (!made) {
        ADD_FAILURE() << "no tiny file system for the registry: " << made.error();
        std::abort();
    }
    return **made;
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value ? std::stoull(value) : otherwise;
}

// KALDRO_FAULT_SEED=N runs that one schedule (to reproduce a failure); KALDRO_FAULT_SEEDS=N
// changes how many run.
TEST(LinkFaultSchedules, SeededSchedulesKeepEveryInvariant) {
    auto& fs = fileSystem();
    std::uint64_t first = 1, count = fromEnvironment("KALDRO_FAULT_SEEDS", 1000);
    if (std::getenv("KALDRO_FAULT_SEED")) {
        first = fromEnvironment("KALDRO_FAULT_SEED", 1);
        count = 1;
    }
    std::uint64_t packets = 0, commands = 0;
    int failures = 0;
    for (auto seed = first; seed < first + count && failures < 3; ++seed) {
        LinkFaultSchedule schedule(seed, fs);
        const auto outcome = schedule.run(stepsPerSchedule);
        packets += outcome.packetsChecked;
        commands += outcome.commandsChecked;
        if (outcome.violation) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << *outcome.violation
                          << "\n(again with KALDRO_FAULT_SEED=" << seed << ")\nsteps:\n"
                          << outcome.log;
        }
    }
    // The schedules reach the paths they are about (a seed run again alone may not).
    if (count > 1) {
        EXPECT_GT(packets, count * 10) << "audio packets checked";
        EXPECT_GT(commands, count) << "commands checked";
    }
    RecordProperty("packets", std::to_string(packets));
    RecordProperty("commands", std::to_string(commands));
}

// The checks themselves: a datagram sealed for one phone delivered to another, and answers
// that never arrive, are both reported with their seed's schedule.
TEST(LinkFaultSchedules, TheChecksFindACrossedDatagramAndAMissingAnswer) {
    auto& fs = fileSystem();
    struct Case {
        const char* name;
        void (LinkFaultSchedule::*plant)();
        const char* expected;
    };
    for (const Case& c : {Case{"crossed", &LinkFaultSchedule::crossOneDatagram, "sealed for"},
                          Case{"unanswered", &LinkFaultSchedule::swallowResults, "not answered"}}) {
        SCOPED_TRACE(c.name);
        bool found = false;
        for (std::uint64_t seed = 1; seed <= 40 && !found; ++seed) {
            LinkFaultSchedule schedule(seed, fs);
            (schedule.*c.plant)();
            const auto outcome = schedule.run(stepsPerSchedule);
            found = outcome.violation && outcome.violation->find(c.expected) != std::string::npos;
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace KALDROMonitorAU
