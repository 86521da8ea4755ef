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
#include "TemporaryDirectory.h"

namespace HostTesting {
namespace {

struct Ran {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs a shell command line with the bundle on LV2_PATH and the plug-in's files in `home`.
Ran run(const std::string& command, const std::filesystem::path& home) {
    const std::string line =
        "env LV2_PATH='" KALDRO_LV2_PATH "' HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
        (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() +
        "' KALDRO_MONITOR_CONTAINER='" + (home / "container").string() + "' " + command + " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return ran;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) ran.output.append(chunk, got);
    const int status = ::pclose(pipe);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Float samples, interleaved.
struct Wav {
    int channels = 0;
    std::vector<float> samples;
};

void writeWav(const std::filesystem::path& path, const Wav& wav) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = wav.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples as they are: no clipping, no normalisation.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const auto frames = static_cast<sf_count_t>(wav.samples.size()) / wav.channels;
    ASSERT_EQ(sf_writef_float(file, wav.samples.data(), frames), frames);
    sf_close(file);
}

Wav readWav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    Wav wav{info.channels,
            std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
    // Read back as stored, without scaling.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    sf_readf_float(file, wav.samples.data(), info.frames);
    sf_close(file);
    return wav;
}

Wav signal(int channels, std::size_t frames) {
    Wav wav{channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    for (int c = 0; c < channels; ++c) {
        const auto one = testSignal(frames, static_cast<std::uint32_t>(c + 7));
        for (std::size_t i = 0; i < frames; ++i) {
            wav.samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                one[i];
        }
    }
    return wav;
}

bool sameBits(const Wav& a, const Wav& b) {
    return a.channels == b.channels && a.samples.size() == b.samples.size() &&
           std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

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
}

}  // namespace
}  // namespace HostTesting
