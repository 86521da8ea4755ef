// Debian's Ardour, headless on its dummy backend through its Lua session tool: a session with a
// stereo track playing a known WAV at 120 bpm in 4/4, exported with the plug-in first on the
// master bus and without it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "KaldroBuildSettings.h"
#include "RealHostFiles.h"
#include "TemporaryDirectory.h"

namespace HostTesting {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t frames = 4 * 48000;

// One ardour7-lua run of a script of scripts/ardour. Ardour now and then aborts while it
// cleans up after finishing its work, so a failed run is tried again, up to three times, until
// `done` says the work is there.
Ran ardour(const std::string& script, const std::vector<std::string>& arguments,
           const fs::path& home, const std::function<bool()>& done) {
    std::string line = "ardour7-lua '" KALDRO_SOURCE_DIR "/scripts/ardour/" + script + "'";
    for (const auto& argument : arguments) line += " '" + argument + "'";
    Ran ran;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ran = run(line, home);
        if (done()) return ran;
    }
    return ran;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Ardour, TheMixExportedThroughThePlugInIsBitForBitTheMixWithoutIt) {
    TestSupport::TemporaryDirectory home;
    // Ardour looks for LV2 bundles in ~/.lv2, not on LV2_PATH.
    fs::create_directories(home.path() / ".lv2");
    fs::create_directory_symlink(KALDRO_LV2_PATH "/kaldro-monitor.lv2",
                                 home.path() / ".lv2" / "kaldro-monitor.lv2");
    const auto presets = home.path() / "config" / "ardour7" / "export";
    fs::create_directories(presets);
    for (const char* file : {"kaldro-float.preset", "kaldro-float.format"}) {
        fs::copy_file(fs::path(KALDRO_SOURCE_DIR "/scripts/ardour") / file, presets / file);
    }
    const auto input = signal(2, frames);
    Wav left{1, {}}, right{1, {}};
    for (std::size_t i = 0; i < frames; ++i) {
        left.samples.push_back(input.samples[2 * i]);
        right.samples.push_back(input.samples[2 * i + 1]);
    }
    writeWav(home.path() / "left.wav", left);
    writeWav(home.path() / "right.wav", right);

    const struct Mix {
        std::string name, uri;
    } mixes[] = {{"bare", "none"}, {"monitored", Kaldro::LV2::stereoURI}};
    for (const auto& mix : mixes) {
        const auto session = home.path() / mix.name;
        const auto file = session / (mix.name + ".ardour");
        const auto made =
            ardour("make-session.lua",
                   {session.string(), mix.name, mix.uri, (home.path() / "left.wav").string(),
                    (home.path() / "right.wav").string(), std::to_string(frames)},
                   home.path(), [&] {
                       if (contents(file).find("900004") != std::string::npos) {
                           return true;
                       }
                       fs::remove_all(session);
                       return false;
                   });
        ASSERT_NE(contents(file).find("900004"), std::string::npos) << made.output;
        const auto exported = home.path() / "out" / (mix.name + ".wav");
        const auto ran =
            ardour("export.lua",
                   {session.string(), mix.name, std::to_string(frames),
                    exported.parent_path().string(), mix.name},
                   home.path(), [&] { return readWav(exported).samples.size() == 2 * frames; });
        ASSERT_EQ(readWav(exported).samples.size(), 2 * frames) << ran.output;
    }
    // The plug-in was there, active, on the master bus.
    const auto monitored = contents(home.path() / "monitored" / "monitored.ardour");
    EXPECT_NE(monitored.find(std::string("active=\"1\" user-latency=\"0\" use-user-latency=\"0\" "
                                         "type=\"lv2\" unique-id=\"") +
                             Kaldro::LV2::stereoURI + "\""),
              std::string::npos);
    // The data chunks only: libsndfile stamps a PEAK chunk with the time.
    const auto bare = readWav(home.path() / "out" / "bare.wav");
    // Ardour's own path flushes denormals to zero (its default FTZ/DAZ); all else is as it was.
    auto flushed = input;
    for (auto& sample : flushed.samples) {
        if (std::fpclassify(sample) == FP_SUBNORMAL) sample = 0.0f;
    }
    EXPECT_TRUE(sameBits(bare, flushed)) << "Ardour's own path changed the WAV";
    EXPECT_TRUE(sameBits(readWav(home.path() / "out" / "monitored.wav"), bare));
}

}  // namespace
}  // namespace HostTesting
