#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;

// One thread rewrites song.json and an instance file 1000 times while another reads them: a
// read sees the old file or the new one, never a part of one.
TEST(RegistryAtomicity, ReadersNeverSeeAPartialFile) {
    const TestSupport::TemporaryDirectory dir;
    const double now = 1765000000;
    Monitor::SongInfo song;
    song.projectName = std::string(4000, 'x');  // long enough to take several writes
    song.tracks =
        std::vector<Monitor::TrackState>(50, Monitor::TrackState{1, "Track", false, false});
    Registry::Instance instance{"A-1", "mac-1", std::string(2000, 'n'), 50000, {}, 6, now, now, {},
                                true,  false};
    ASSERT_TRUE(Registry::writeSong(song, dir.path(), now));
    ASSERT_TRUE(Registry::write(instance, dir.path()));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            song.endBar = i;
            instance.port = static_cast<std::uint16_t>(50000 + i);
            EXPECT_TRUE(Registry::writeSong(song, dir.path(), now));
            EXPECT_TRUE(Registry::write(instance, dir.path()));
        }
        done.store(true);
    });
    const auto expectedName = song.projectName;
    int reads = 0, missing = 0;
    while (!done.load() || reads < 100) {
        ++reads;
        const auto read = Registry::readSong(dir.path(), now);
        const auto instances = Registry::readInstances(dir.path(), now);
        if (!read || instances.size() != 1) ++missing;
        if (read && read->projectName != expectedName) ++missing;
    }
    writer.join();
    EXPECT_EQ(missing, 0);
}
