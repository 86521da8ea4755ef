// The LV2 bundle as the machine's own LV2 tools see and run it: lilv lists and describes it,
// sord_validate checks its Turtle against the LV2 schemas, and lv2apply and lv2file pass a WAV
// through each plug-in sample for sample.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KaldroBuildSettings.h"
#include "LV2Fixture.h"
#include "RealHostFiles.h"
#include "TemporaryDirectory.h"

namespace HostTesting {
namespace {

TEST(LV2Bundle, LilvListsAndDescribesBothPluginsAndTheTurtleValidates) {
    TestSupport::TemporaryDirectory home;
    const auto listed = run("lv2ls", home.path());
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    for (const char* uri : {Kaldro::LV2::stereoURI, Kaldro::LV2::monoURI}) {
        EXPECT_NE(listed.output.find(uri), std::string::npos) << listed.output;
        const auto info = run(std::string("lv2info '") + uri + "'", home.path());
        ASSERT_EQ(info.exitCode, 0) << info.output;
        EXPECT_NE(info.output.find("Symbol:      control"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("http://lv2plug.in/ns/ext/urid#map"), std::string::npos);
    }
    const auto checked = run(
        "sord_validate /usr/lib/lv2/*.lv2/*.ttl '" KALDRO_LV2_PATH "'/*.lv2/*.ttl", home.path());
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_NE(checked.output.find("Found 0 errors"), std::string::npos) << checked.output;
}

TEST(LV2Bundle, Lv2applyAndLv2filePassAWavSampleForSample) {
    TestSupport::TemporaryDirectory home;
    const struct Case {
        const char* uri;
        int channels;
    } cases[] = {{Kaldro::LV2::stereoURI, 2}, {Kaldro::LV2::monoURI, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // lv2apply runs one frame per call: a second is plenty.
        const auto in = signal(c.channels, 48000 + 123);
        const auto input = home.path() / "in.wav";
        writeWav(input, in);
        for (const std::string tool : {"lv2apply", "lv2file"}) {
            const auto output = home.path() / (tool + ".wav");
            const auto ran = run(
                tool + " -i '" + input.string() + "' -o '" + output.string() + "' '" + c.uri + "'",
                home.path());
            ASSERT_EQ(ran.exitCode, 0) << tool << ": " << ran.output;
            EXPECT_TRUE(sameBits(readWav(output), in)) << tool << " changed the audio";
        }
    }
    // Each instance's link stopped before its tool ended: no entry is left in the registry.
    std::error_code error;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                home.path() / "container" / "Monitor" / "instances", error),
                            std::filesystem::directory_iterator()),
              0);
}

}  // namespace
}  // namespace HostTesting
