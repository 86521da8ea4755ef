#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Monitor/audio/TransportTap.h"

using Monitor::TransportEvent;
using Monitor::TransportTap;

namespace {

constexpr std::int64_t framesPerCycle = 256;

// Cycle i of the run: every 5th cycle locates (an event), the rest play on. Every field is
// derived from i so that a torn read shows as fields that disagree.
struct CycleState {
    std::int64_t song;
    double tempo;
    std::int64_t numerator, denominator;
};
CycleState stateOf(std::uint64_t i) {
    const auto locate = static_cast<std::int64_t>(i / 5) * 1000000;
    return {locate + static_cast<std::int64_t>(i % 5) * framesPerCycle, static_cast<double>(i),
            static_cast<std::int64_t>(i % 977), static_cast<std::int64_t>(i % 31)};
}
std::uint64_t streamOf(std::uint64_t i) {
    return i * framesPerCycle;
}

}  // namespace

// The render thread records while the reader drains and reads the snapshot: every event
// arrives once and in order (or is counted as dropped), and `latest()` is never torn.
TEST(TransportTapStress, DrainSeesEveryEventOnceAndLatestIsNeverTorn) {
    TransportTap tap;
    constexpr std::uint64_t cycles = 200000;
    std::atomic<bool> done{false};

    std::thread writerThread([&] {
        auto writer = tap.writer();
        for (std::uint64_t i = 0; i < cycles; ++i) {
            const auto s = stateOf(i);
            writer.record(streamOf(i), s.song, true, false, false, framesPerCycle, s.tempo,
                          s.numerator, s.denominator);
        }
        done.store(true, std::memory_order_release);
    });

    std::vector<TransportEvent> seen;
    std::int64_t torn = 0, snapshots = 0;
    auto check = [&] {
        for (auto& event : tap.drain()) seen.push_back(event);
        if (const auto latest = tap.latest()) {
            ++snapshots;
            const auto i = static_cast<std::uint64_t>(latest->tempo);
            const auto s = stateOf(i);
            if (latest->stream != streamOf(i) + framesPerCycle ||
                latest->song != s.song + framesPerCycle || latest->numerator != s.numerator ||
                latest->denominator != s.denominator || !latest->isPlaying) {
                ++torn;
            }
        }
    };
    while (!done.load(std::memory_order_acquire)) check();
    writerThread.join();
    check();

    EXPECT_EQ(torn, 0);
    EXPECT_GT(snapshots, 0);
    // Events are the cycles that locate: 0, 5, 10, …
    const std::uint64_t expectedEvents = cycles / 5;
    EXPECT_EQ(seen.size() + tap.droppedEvents(), expectedEvents);
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const auto i = seen[k].stream / framesPerCycle;
        ASSERT_EQ(i % 5, 0u);
        if (k > 0) {
            ASSERT_GT(i, previous);
        }
        previous = i;
        const auto s = stateOf(i);
        ASSERT_EQ(seen[k], (TransportEvent{streamOf(i), s.song, true, false, false, s.tempo,
                                           s.numerator, s.denominator}));
    }
}
