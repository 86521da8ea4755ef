#pragma once

// What the end-to-end probe plays into a system under test and how it reads what comes out:
// clicks on the left channel for latency, a sum of tones on the right for continuity.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace KaldroE2E {

constexpr double sampleRate = 48000;

struct Signal {
    static constexpr std::int64_t clickPeriod = 12000;  // four a second
    static constexpr std::int64_t clickLength = 32;
    static constexpr float clickHeight = 0.8f;
    // Where a click first passes half its height, from its start.
    static constexpr std::int64_t clickRise = 6;

    // A half-sine click at the start of every period.
    static float left(std::int64_t frame);
    // Five tones (211–1307 Hz), continuous in time, so a delayed copy is known at any delay.
    static double right(double frame);
};

struct Click {
    std::int64_t emitted = 0;             // the frame it passed half its height
    std::optional<std::int64_t> latency;  // in frames; absent when never heard
};

// The clicks emitted in [from, to) and where each was heard in `recorded` (the left channel,
// indexed by the same frames): the first frame past half the click's height after it, before
// the next one.
std::vector<Click> findClicks(std::span<const float> recorded, std::int64_t from, std::int64_t to);

// Where a server's frame clock skipped ahead (a late dummy driver catching up): from frame `at`
// on, `size` frames were never played (the sending side's server) or never recorded (the
// receiving side's, when the two sides run on servers of their own).
struct Jump {
    std::int64_t at = 0;
    std::int64_t size = 0;
    bool atReceiver = false;
};

// Drops the clicks due to come out (at the latency last heard) where the receiving side's
// clock skipped: nothing was recorded there, so they say nothing of the system.
void leaveOutReceivingGaps(std::vector<Click>& clicks, const std::vector<Jump>& jumps);

struct Latency {
    std::size_t clicks = 0, heard = 0;
    double medianMs = 0, p99Ms = 0;
};
Latency latencyOf(const std::vector<Click>& clicks);

struct Continuity {
    std::int64_t frames = 0;          // judged
    std::int64_t excludedFrames = 0;  // around the JACK clock's own jumps, not judged
    std::int64_t badFrames = 0;       // silent, concealed or altered
    std::int64_t silentFrames = 0;    // of those, exact silence
    std::int64_t gaps = 0;            // runs of bad frames
    double longestGapMs = 0;
    double unrecoveredPerMillion() const {
        return frames > 0 ? 1e6 * static_cast<double>(badFrames) / static_cast<double>(frames) : 0;
    }
};

// The right channel in [from, to), in windows of 64 frames, against the tones delayed by the
// path's latency: the latest heard click's, refined within ±2 frames in twentieths of a frame
// (a resampling receiver drifts). A window that does not fit within −20 dB is bad. Where the
// server's frame clock jumped, for every system alike, the windows there and where the jump
// comes out of the system (the latency later) are left out, and the system's output is
// expected that much further along from then on. Where the receiving side's clock jumped, the
// receiver may come out of it at another latency: nothing is judged from there until a click
// heard after it shows the latency again.
Continuity continuityOf(std::span<const float> recorded, const std::vector<Click>& clicks,
                        std::int64_t from, std::int64_t to, const std::vector<Jump>& jumps = {});

}  // namespace KaldroE2E
