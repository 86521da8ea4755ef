/*
 * Covers the song file and the overviews, one for the whole song and one per track and project.
 * Track overviews share a directory, and their names begin with the project's hash, which is how
 * reading and removing pick out one project. Reading also checks the project inside the file, and
 * writing keeps the directory to 96 files by dropping the oldest. Modification times are set by
 * hand where a test depends on them.
 */
#include <gtest/gtest.h>

#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;
using Monitor::Overview;
using TestSupport::TemporaryDirectory;

namespace {

constexpr double t0 = 1765000000;

// Valid as it stands, with as many peaks as rms values and a bin width that readers accept.
Overview overview(std::optional<std::string> project, std::optional<std::int64_t> track) {
    Overview o;
    o.projectName = std::move(project);
    o.track = track;
    o.startSeconds = 0;
    o.binSeconds = 0.5;
    o.peaks = {1, 2, 3};
    o.rms = {1, 1, 1};
    return o;
}

std::vector<std::int64_t> tracksOf(const std::vector<Overview>& overviews) {
    std::vector<std::int64_t> out;
    // Needs a track in every overview passed in, which holds for those read from the track
    // directory; a whole-song overview would have none to dereference.
    for (const auto& o : overviews) out.push_back(*o.track);
    return out;
}

// Stamps a file's modification time, so that ages do not hang on the clock's resolution.
void touch(const std::filesystem::path& file, int secondsAgo) {
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

TEST(RegistrySong, SongFileWindow) {
    const TemporaryDirectory dir;
    Monitor::SongInfo song;
    song.projectName = "Nocturne";
    song.endBar = 33;
    ASSERT_TRUE(Registry::writeSong(song, dir.path(), t0));
    // The song is accepted for 30 seconds either side of its time, much longer than a prompt, and
    // at 31 it reads as absent though the file remains.
    EXPECT_EQ(Registry::readSong(dir.path(), t0 + 30), song);
    EXPECT_EQ(Registry::readSong(dir.path(), t0 - 30), song);
    EXPECT_FALSE(Registry::readSong(dir.path(), t0 + 31));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "song.json"));  // never deleted
    // A time without a fraction is still written with ".0", while endBar is an integer and has
    // none.
    EXPECT_EQ(TestSupport::readText(dir.path() / "song.json"),
              R"({"song":{"endBar":33,"projectName":"Nocturne"},"updatedAt":1765000000.0})");
}

TEST(RegistrySong, WholeSongOverview) {
    const TemporaryDirectory dir;
    // Before the first write there is no modification time to report, so the result is empty.
    EXPECT_FALSE(Registry::overviewModified(dir.path()));
    auto whole = overview("Nocturne", std::nullopt);
    ASSERT_TRUE(Registry::writeOverview(whole, dir.path()));
    EXPECT_TRUE(Registry::overviewModified(dir.path()));
    EXPECT_EQ(Registry::readOverview(dir.path()), whole);
    whole.binSeconds = 0.001;  // invalid: written, never read back
    ASSERT_TRUE(Registry::writeOverview(whole, dir.path()));
    EXPECT_FALSE(Registry::readOverview(dir.path()));
}

TEST(RegistrySong, TrackOverviewsPerProject) {
    const TemporaryDirectory dir;
    // Without a track there is no complete file name. The refusal comes before the directory is
    // made, as the check below shows.
    const auto written = Registry::writeTrackOverview(overview("A", std::nullopt), dir.path());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Registry::WriteError::unsafeName(Registry::projectHash("A") + "-t"))
        << written.error().description();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "trackOverviews"));

    // Sorted as text these would read 10, 11, 2, so the expected 2, 10, 11 shows that tracks are
    // ordered as numbers. Adding 100 for project A makes any mixing of the two projects visible.
    for (const std::int64_t track : {11, 2, 10}) {
        ASSERT_TRUE(Registry::writeTrackOverview(overview(std::nullopt, track), dir.path()));
        ASSERT_TRUE(Registry::writeTrackOverview(overview("A", track + 100), dir.path()));
    }
    ASSERT_TRUE(Registry::writeTrackOverview(overview("abc", 3), dir.path()));
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / "trackOverviews" / "e71fa2190541574b-t3.json"));
    EXPECT_EQ(tracksOf(Registry::readTrackOverviews(dir.path(), std::nullopt)),
              (std::vector<std::int64_t>{2, 10, 11}));
    EXPECT_EQ(tracksOf(Registry::readTrackOverviews(dir.path(), "A")),
              (std::vector<std::int64_t>{102, 110, 111}));

    // A file under A's prefix that holds another project's overview is skipped.
    std::filesystem::copy_file(
        dir.path() / "trackOverviews" / "e71fa2190541574b-t3.json",
        dir.path() / "trackOverviews" / (Registry::projectHash("A") + "-t7.json"));
    EXPECT_EQ(tracksOf(Registry::readTrackOverviews(dir.path(), "A")),
              (std::vector<std::int64_t>{102, 110, 111}));

    // Sets the directory's own time back 10 seconds, so the change made by the removal is later
    // beyond doubt, even on a file system with coarse times.
    touch(dir.path() / "trackOverviews", 10);
    const auto before = Registry::trackOverviewsModified(dir.path());
    Registry::removeTrackOverviews(dir.path(), "A");
    EXPECT_TRUE(Registry::readTrackOverviews(dir.path(), "A").empty());
    EXPECT_EQ(tracksOf(Registry::readTrackOverviews(dir.path(), std::nullopt)),
              (std::vector<std::int64_t>{2, 10, 11}));
    // Removing files has to move the time forward, or somebody watching it would not notice that
    // overviews have gone.
    EXPECT_GT(*Registry::trackOverviewsModified(dir.path()), *before);
    Registry::removeTrackOverviews(dir.path() / "missing", "A");  // no error
}

TEST(RegistrySong, TrackOverviewsArePrunedTo96) {
    const TemporaryDirectory dir;
    // Fills the directory exactly to the limit, so nothing is pruned yet. Track 1 is stamped 199
    // seconds old and track 96 is 104 seconds old.
    for (std::int64_t track = 1; track <= 96; ++track) {
        ASSERT_TRUE(Registry::writeTrackOverview(overview("P", track), dir.path()));
        // Oldest first: track 1 is the least recently written.
        touch(dir.path() / "trackOverviews" /
                  (Registry::projectHash("P") + "-t" + std::to_string(track) + ".json"),
              static_cast<int>(200 - track));
    }
    // The 97th file goes over the limit and the oldest has to go, which is track 1. Tracks 2 to 97
    // remain, again 96 in number.
    ASSERT_TRUE(Registry::writeTrackOverview(overview("P", 97), dir.path()));
    const auto tracks = tracksOf(Registry::readTrackOverviews(dir.path(), "P"));
    ASSERT_EQ(tracks.size(), 96u);
    EXPECT_EQ(tracks.front(), 2);
    EXPECT_EQ(tracks.back(), 97);
}
