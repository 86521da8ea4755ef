#include <gtest/gtest.h>

#include "Discovery.h"
#include "Display.h"

namespace KaldroListen {
namespace {

TEST(ListenDisplay, SongPositionsAsBarsAndBeats) {
    struct Case {
        std::int64_t songSample;
        double tempo;
        std::int64_t numerator, denominator;
        const char* expected;
    } cases[] = {
        {0, 120, 4, 4, "1:1"},
        {24000, 120, 4, 4, "1:2"},           // half a second at 120: one beat
        {96000, 120, 4, 4, "2:1"},           // four beats
        {24000, 120, 6, 8, "1:3"},           // eighths: two per quarter
        {-24000, 120, 4, 4, "0:4"},          // the count-in before the song
        {-96001, 120, 4, 4, "-1:4"},
    };
    for (const auto& c : cases) {
        Monitor::Transport t;
        t.songSample = c.songSample;
        t.tempo = c.tempo;
        t.timeSignatureNumerator = c.numerator;
        t.timeSignatureDenominator = c.denominator;
        EXPECT_EQ(Display::barsAndBeats(t, 48000), c.expected) << c.songSample;
    }
    Monitor::Transport unknown;
    EXPECT_EQ(Display::barsAndBeats(unknown, 48000), std::nullopt);
}

TEST(ListenArguments, HostAndPort) {
    EXPECT_EQ(parseHostPort("192.168.1.20:50123")->host, "192.168.1.20");
    EXPECT_EQ(parseHostPort("[fe80::1%eth0]:7")->host, "fe80::1%eth0");
    EXPECT_EQ(parseHostPort("studio.local:9")->port, 9);
    for (const char* bad : {"nonsense", ":5", "host:", "host:0", "host:70000", "host:5x"}) {
        const auto parsed = parseHostPort(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().exitCode, 2) << bad;
    }
}

}  // namespace
}  // namespace KaldroListen
