#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Monitor/control/LevelBin.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// A waveform picture of a stretch of song time: one peak byte and one RMS byte per bin of
// `binSeconds`, byte b standing for level b / 255. Made by the companion application, relayed
// by the plug-in, drawn by phones.
struct Overview {
    static constexpr std::size_t maxBins = 15000;
    static constexpr std::size_t maxNameCharacters = 512;

    std::optional<std::string> projectName;
    std::optional<std::int64_t> track;  // 1…9999; absent for the whole song
    std::optional<std::string> trackName;
    std::optional<double> sourceStamp;
    double startSeconds = 0;
    double binSeconds = 0;
    Platform::Bytes peaks;
    Platform::Bytes rms;

    bool isValid() const;
    double endSeconds() const;

    // The bins resampled onto `count` equal columns over song time [from, to): absent where a
    // column does not overlap the overview; empty for a bad request or an invalid overview.
    std::vector<std::optional<LevelBin>> columns(std::int64_t count, double from, double to) const;
    std::vector<std::optional<LevelBin>> columns(std::int64_t count, double lengthSeconds) const {
        return columns(count, 0, lengthSeconds);
    }

    friend bool operator==(const Overview&, const Overview&) = default;
};

}  // namespace Monitor
