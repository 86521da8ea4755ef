#pragma once

namespace Monitor {

// One level measurement: linear peak and RMS (1.0 = full scale), and whether the measured
// audio holds silence inserted for missing audio.
struct LevelBin {
    float peak = 0;
    float rms = 0;
    bool hadGap = false;

    friend bool operator==(const LevelBin&, const LevelBin&) = default;
};

}  // namespace Monitor
