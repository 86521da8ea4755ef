/*
 * Checks the two outputs of the tap: a queue of events, one for each cycle that breaks from what
 * the previous cycle predicted, and a latest state that moves on with each recorded cycle. While
 * playing, the song position is predicted to advance by the cycle's frames; while stopped, it is
 * predicted to stay. Events carry positions from the start of their cycle, the latest state those
 * from its end. The queue holds 64 events until drained, and later ones are counted as dropped.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Monitor/audio/TransportTap.h"

using Monitor::TransportEvent;
using Monitor::TransportTap;

namespace {

struct Cycle {
    std::int64_t song;
    bool playing;
    bool cycling = false;
    bool recording = false;
    double tempo = 120;
    std::int64_t frames = 512;
};

// Records the cycles back to back (stream advancing by each cycle's frames) and returns the
// ring positions of the cycles that produced events.
std::vector<std::uint64_t> eventStreams(const std::vector<Cycle>& cycles) {
    // A new tap has nothing to compare its first cycle with, so that cycle makes an event and each
    // expected list begins with 0.
    TransportTap tap;
    auto writer = tap.writer();
    std::uint64_t stream = 0;
    for (const auto& c : cycles) {
        writer.record(stream, c.song, c.playing, c.cycling, c.recording, c.frames, c.tempo, 4, 4);
        stream += static_cast<std::uint64_t>(c.frames);
    }
    std::vector<std::uint64_t> streams;
    for (const auto& event : tap.drain()) streams.push_back(event.stream);
    return streams;
}

}  // namespace

TEST(TransportTap, EventsOnlyOnDiscontinuities) {
    struct Case {
        const char* name;
        std::vector<Cycle> cycles;
        std::vector<std::uint64_t> events;
    };
    // Worked example, "locate while playing": 512 frames from song 512 predict 1024, but the third
    // cycle starts at 90000, so it makes an event at stream 2 × 512 = 1024. The fourth starts at
    // the predicted 90512 and makes none. A change of tempo is no discontinuity; a changed
    // playing, cycling or recording flag is one even where the position runs on.
    const Case cases[] = {
        {"first record", {{0, false}}, {0}},
        {"continuous playback", {{0, true}, {512, true}, {1024, true}, {1536, true}}, {0}},
        {"stop, then stay stopped",
         {{0, true}, {512, true}, {1024, false}, {1024, false}, {1024, false}},
         {0, 1024}},
        {"locate while playing", {{0, true}, {512, true}, {90000, true}, {90512, true}}, {0, 1024}},
        {"locate while stopped", {{0, false}, {0, false}, {4000, false}}, {0, 1024}},
        {"tempo change alone", {{0, true, false, false, 120}, {512, true, false, false, 90}}, {0}},
        {"cycle and record flags",
         {{0, true}, {512, true, true}, {1024, true, true}, {1536, true, true, true}},
         {0, 512, 1536}},
        {"start from stopped",
         {{1000, false}, {1000, false}, {1000, true}, {1512, true}},
         {0, 1024}},
        {"cycle jump back", {{0, true, true}, {512, true, true}, {0, true, true}}, {0, 1024}},
        {"block sizes vary",
         {{0, true, false, false, 120, 64}, {64, true, false, false, 120, 4096}, {4160, true}},
         {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(eventStreams(c.cycles), c.events) << c.name;
}

TEST(TransportTap, EventCarriesTheCycleStartState) {
    TransportTap tap;
    tap.writer().record(1000, 5000, true, true, false, 256, 98.5, 7, 8);
    const auto events = tap.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (TransportEvent{1000, 5000, true, true, false, 98.5, 7, 8}));
    // Draining hands over the queued events and removes them.
    EXPECT_TRUE(tap.drain().empty());
}

TEST(TransportTap, SixtyFifthUndrainedEventIsDropped) {
    TransportTap tap;
    auto writer = tap.writer();
    // Alternating flags make every cycle an event.
    for (std::uint64_t i = 0; i < 65; ++i)
        writer.record(i, 0, i % 2 == 0, false, false, 1, 0, 0, 0);
    // Events 0 to 63 fill the queue and number 64 is lost, so the oldest are kept and the newest
    // dropped.
    EXPECT_EQ(tap.droppedEvents(), 1u);
    const auto events = tap.drain();
    ASSERT_EQ(events.size(), 64u);
    EXPECT_EQ(events.front().stream, 0u);
    EXPECT_EQ(events.back().stream, 63u);

    // The drain made room again, so both of these arrive. The dropped count is a running total
    // that draining does not reset.
    writer.record(100, 0, true, false, false, 1, 0, 0, 0);
    writer.record(101, 0, false, false, false, 1, 0, 0, 0);
    const auto after = tap.drain();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].stream, 100u);
    EXPECT_EQ(tap.droppedEvents(), 1u);
}

TEST(TransportTap, LatestIsTheStateAtTheEndOfTheLastCycle) {
    TransportTap tap;
    EXPECT_FALSE(tap.latest());
    auto writer = tap.writer();
    // 256 frames later, stream 1000 becomes 1256 and song 5000 becomes 5256.
    writer.record(1000, 5000, true, false, false, 256, 120, 4, 4);
    EXPECT_EQ(tap.latest(), (TransportEvent{1256, 5256, true, false, false, 120, 4, 4}));

    // The position continues as predicted, so the latest state must pick up such changes without
    // relying on an event.
    writer.record(1256, 5256, true, false, false, 256, 96, 3, 4);  // tempo and metre only
    EXPECT_EQ(tap.latest(), (TransportEvent{1512, 5512, true, false, false, 96, 3, 4}));

    // The stream still advances, 1512 + 256 = 1768, because audio cycles go on while the song
    // stands still.
    writer.record(1512, 5512, false, false, true, 256, 96, 3, 4);  // stopped: song stays
    EXPECT_EQ(tap.latest(), (TransportEvent{1768, 5512, false, false, true, 96, 3, 4}));
}
