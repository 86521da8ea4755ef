#pragma once

// What the real-host tests share: running a command line with the plug-in's files in a home of
// their own, and float WAV files read and written exactly as stored.
#include <sndfile.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LV2Fixture.h"

namespace HostTesting {

struct Ran {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs a shell command line with the bundle on LV2_PATH and the plug-in's files in `home`.
inline Ran run(const std::string& command, const std::filesystem::path& home) {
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

inline void writeWav(const std::filesystem::path& path, const Wav& wav) {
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

inline Wav readWav(const std::filesystem::path& path) {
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

inline Wav signal(int channels, std::size_t frames) {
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

inline bool sameBits(const Wav& a, const Wav& b) {
    return a.channels == b.channels && a.samples.size() == b.samples.size() &&
           std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

}  // namespace HostTesting
