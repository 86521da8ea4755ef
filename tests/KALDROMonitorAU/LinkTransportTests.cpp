/*
 * Runs the link on virtual time: the tests render blocks, advance the clock, and then read back
 * what a phone received or what the link's registry entry says. Transport state goes from rendered
 * blocks through the ring's position to a periodic tick, which sends it to the phones and notes
 * the rendering in the entry. Songs and overviews come from the companion instead, and the link
 * forwards them. Message lists only grow during a test, so a new message is found by remembering
 * the earlier count.
 */
#include <gtest/gtest.h>

#include "LinkFixture.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Kind = Monitor::ControlMessage::Kind;
using Monitor::Transport;

// Returns the whole history on each call, in the order the phone reports it. Callers compare sizes
// or index from an earlier size to isolate what a step added.
std::vector<Transport> transports(const TestSupport::PhoneClient& phone) {
    std::vector<Transport> found;
    for (const auto& message : phone.messagesOf(Kind::transport)) {
        found.push_back(std::get<Transport>(message.payload));
    }
    return found;
}

// Ten bins of 0.1 s, all at one level, so two overviews of the same track differ only by that
// level. The halving is an integer division: level 90 gives peaks of 90 and rms of 45.
Monitor::Overview trackOverview(const std::string& project, std::int64_t track,
                                std::uint8_t level) {
    Monitor::Overview overview;
    overview.projectName = project;
    overview.track = track;
    overview.binSeconds = 0.1;
    overview.peaks = Platform::Bytes(10, level);
    overview.rms = Platform::Bytes(10, level / 2);
    return overview;
}

TEST_F(LinkTest, StartingPlaybackIsSentAtTheNextTickCountedFromTheSendersBase) {
    render(1000, {.playing = false});  // the sender's base becomes 896, the last whole packet
    activate();
    auto& iphone = phone();
    renderFor(0.3, {.playing = false});
    // Ring position and song sample are both taken before the playing block is rendered, so they
    // name the same instant: the first frame of that block.
    const auto start = ring->writtenFrames();
    const auto songAtStart = songSample;
    const auto before = transports(iphone).size();
    render(480);
    advance(0.05);
    const auto after = transports(iphone);
    ASSERT_GT(after.size(), before);
    Transport expected;
    // Positions on the wire are relative to the sender's base, not to the ring's own count. The
    // 1000 frames rendered before activation therefore contribute only 104 frames here.
    expected.streamPosition = start - 896;
    expected.songSample = songAtStart;
    expected.isPlaying = true;
    expected.tempo = 120;
    expected.timeSignatureNumerator = 4;
    expected.timeSignatureDenominator = 4;
    expected.isCycling = false;
    // Index before is the first message that arrived after the change, so a late or wrong first
    // report fails even if a later one is right.
    EXPECT_EQ(after[before], expected);
}

// Zero stands for unknown, and each of the three values is dropped on its own: 97.5 with 0/8 still
// sends the tempo and the denominator 8.
TEST_F(LinkTest, AZeroTempoOrMetreIsLeftOut) {
    activate();
    auto& iphone = phone();
    struct Case {
        double tempo;
        std::int64_t numerator, denominator;
        std::optional<double> sentTempo;
        std::optional<std::int64_t> sentNumerator, sentDenominator;
    };
    for (const Case& c : {Case{0, 3, 8, std::nullopt, 3, 8}, Case{97.5, 0, 8, 97.5, std::nullopt, 8},
                          Case{97.5, 7, 0, 97.5, 7, std::nullopt},
                          Case{0, 0, 0, std::nullopt, std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.tempo);
        renderFor(0.2, {.tempo = c.tempo, .numerator = c.numerator, .denominator = c.denominator});
        // Only the newest message counts, because a tick early in the 0.2 s may still report the
        // previous case.
        const auto last = transports(iphone).back();
        EXPECT_EQ(last.tempo, c.sentTempo);
        EXPECT_EQ(last.timeSignatureNumerator, c.sentNumerator);
        EXPECT_EQ(last.timeSignatureDenominator, c.sentDenominator);
    }
}

TEST_F(LinkTest, WithoutPhonesOrASenderTheTickStillTracksRendering) {
    activate();
    renderFor(3.0);
    const auto rendered = entryOf(link);
    ASSERT_TRUE(rendered.has_value());
    ASSERT_TRUE(rendered->lastRenderAt.has_value());
    // Heartbeats fall at 0, 0.5 and 2.5 s, so at 3.0 s the entry is 0.5 s old. The tolerance
    // allows for one 0.1 s tick plus a little more.
    EXPECT_NEAR(*rendered->lastRenderAt, now() - 0.5, 0.11) << "seen at the heartbeat 0.5 s ago";

    link->deactivate();
    run();
    auto& iphone = phone();
    renderFor(3.0);
    EXPECT_TRUE(transports(iphone).empty()) << "no sender: no stream origin to count from";
    const auto later = entryOf(link);
    ASSERT_TRUE(later.has_value());
    // The second stretch of rendering has no sender at all, yet the time still moves on, so
    // tracking doesn't depend on sending.
    EXPECT_GT(*later->lastRenderAt, *rendered->lastRenderAt);
}

TEST_F(LinkTest, AfterRenderingStopsTheLastStateIsRepeatedTwiceThenStoppedOncePerSecond) {
    activate();
    auto& iphone = phone();
    renderFor(1.0);
    // Go on rendering until a check has just seen it, then stop.
    auto seen = transports(iphone).size();
    // A new message marks the moment of a tick, so stopping there lines the later times up with
    // the tick period. The limit of 20 steps is 0.2 s, which keeps a silent link from looping for
    // ever.
    for (int step = 0; step < 20 && transports(iphone).size() == seen; ++step) {
        render(480);
        advance(0.01);
    }
    seen = transports(iphone).size();
    const auto end = ring->writtenFrames();  // the base is 0: nothing was rendered before
    const double stopped = now();

    std::vector<std::pair<double, Transport>> timeline;
    // 250 steps of 0.01 s cover 2.5 s, enough for the repeat at 2.3 s but not for another one
    // second later.
    for (int step = 0; step < 250; ++step) {
        advance(0.01);
        const auto all = transports(iphone);
        for (auto i = seen; i < all.size(); ++i) timeline.emplace_back(now() - stopped, all[i]);
        seen = all.size();
    }
    const std::vector<std::pair<double, bool>> expected = {
        {0.1, true}, {0.2, true}, {0.3, false}, {1.3, false}, {2.3, false}};
    ASSERT_EQ(timeline.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Messages are noticed only at the end of a 0.01 s step, hence a tolerance just above one
        // step.
        EXPECT_NEAR(timeline[i].first, expected[i].first, 0.011);
        EXPECT_EQ(timeline[i].second.isPlaying, expected[i].second);
        EXPECT_EQ(timeline[i].second.streamPosition, end) << "where the last block ended";
    }
}

TEST_F(LinkTest, ACycleOrRecordToggleWritesTheEntryBeforeTheNextHeartbeat) {
    activate();  // heartbeats now, then at 0.5, 2.5, 4.5 s …
    renderFor(1.0);
    ASSERT_EQ(entryOf(link)->isCycling, std::optional(false));
    ASSERT_EQ(entryOf(link)->isRecording, std::optional(false));
    struct Case {
        bool cycling, recording;
    };
    // Each case flips exactly one flag against the state before it, so neither toggle can hide
    // behind the other.
    for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
        const double toggled = now();
        renderFor(0.1, {.cycling = c.cycling, .recording = c.recording});
        const auto entry = entryOf(link);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->isCycling, c.cycling);
        EXPECT_EQ(entry->isRecording, c.recording);
        // The next heartbeat is due at 2.5 s and the cases end near 1.3 s, so a newer time can
        // only come from the toggle itself.
        EXPECT_GT(entry->updatedAt, toggled);
    }
    EXPECT_LT(now(), 1.5 + 1'800'000'000.0) << "all within one heartbeat period";
}

TEST_F(LinkTest, TheCompanionsSongAndOverviewsReachThePhones) {
    Monitor::SongInfo song;
    song.projectName = "Demo";
    song.endBar = 33;
    companion.advertise();
    companion.publishSong(song);
    Monitor::Overview whole;
    whole.binSeconds = 0.5;
    whole.peaks = Platform::Bytes(4, 200);
    whole.rms = Platform::Bytes(4, 100);
    companion.publishOverview(whole);
    // Whole-song and track overviews arrive as the same message kind; the checks below expect the
    // whole one first.
    companion.publishTrackOverview(trackOverview("Demo", 1, 90));
    activate();
    auto& iphone = phone();
    advance(0.6);
    const auto songs = iphone.messagesOf(Kind::song);
    ASSERT_EQ(songs.size(), 1u);
    EXPECT_EQ(std::get<Monitor::SongInfo>(songs[0].payload), song);
    const auto overviews = iphone.messagesOf(Kind::overview);
    ASSERT_EQ(overviews.size(), 2u);
    EXPECT_EQ(std::get<Monitor::Overview>(overviews[0].payload), whole);
    EXPECT_EQ(std::get<Monitor::Overview>(overviews[1].payload), trackOverview("Demo", 1, 90));
}

TEST_F(LinkTest, TrackOverviewsAreReadAgainOnlyWhenTheProjectOrTheirTimeChanges) {
    Monitor::SongInfo song;
    song.projectName = "A";
    companion.advertise();
    companion.publishSong(song);
    companion.publishTrackOverview(trackOverview("A", 1, 10));
    activate();
    auto& iphone = phone();
    advance(0.6);
    const auto tracks = world.registry / "trackOverviews";
    const auto stamp = std::filesystem::last_write_time(tracks);
    // Counts are cumulative since the phone connected: 1 after the first read, then 2 and 3 after
    // each change that causes another.
    auto trackMessages = [&] { return iphone.messagesOf(Kind::overview); };
    ASSERT_EQ(trackMessages().size(), 1u);

    // New content under an unchanged time and project: not read.
    companion.publishTrackOverview(trackOverview("A", 1, 20));
    companion.publishTrackOverview(trackOverview("B", 1, 30));
    // Publishing may move the modification time, so the old one is put back after both writes.
    // Otherwise the link would have a reason to read again.
    std::filesystem::last_write_time(tracks, stamp);
    companion.advertise();
    companion.publishSong(song);
    advance(2.0);
    EXPECT_EQ(trackMessages().size(), 1u);

    // Another project under the same time: read.
    song.projectName = "B";
    companion.advertise();
    companion.publishSong(song);
    advance(2.0);
    ASSERT_EQ(trackMessages().size(), 2u);
    EXPECT_EQ(std::get<Monitor::Overview>(trackMessages()[1].payload), trackOverview("B", 1, 30));

    // The same project at a new time: read.
    companion.publishTrackOverview(trackOverview("B", 1, 40));
    // The time is set explicitly so that it differs from the stamp however coarse the file
    // system's clock is.
    std::filesystem::last_write_time(tracks, stamp + std::chrono::seconds(5));
    companion.advertise();
    companion.publishSong(song);
    advance(2.0);
    ASSERT_EQ(trackMessages().size(), 3u);
    EXPECT_EQ(std::get<Monitor::Overview>(trackMessages()[2].payload), trackOverview("B", 1, 40));
}

}  // namespace
}  // namespace KALDROMonitorAU
