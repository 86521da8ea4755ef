/*
 * Synthesises the demo's music and judges a recording against it. The music is built by laying
 * voices one after another into a double-precision mix, which is then squeezed into range and
 * interleaved as floats. The check first finds where in the loop the recording begins, then walks
 * both side by side and sorts every mismatch into inserted silence, lost frames, a jump ahead or a
 * plain difference. It compares floats for exact equality, so any change to the synthesis makes
 * earlier recordings fail.
 */
#include "DemoLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace KaldroDemo {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int beatsPerLoop = 8;  // two bars of 4/4
constexpr double beatsPerMinute = 120;

// Equal temperament around note 69 at 440 Hz: 12 notes down halves it, so note 57 gives 220 Hz.
double noteFrequency(int midiNote) {
    return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
}

// Seeded white noise in −1 … 1: the same loop on every machine.
class Noise {
  public:
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        // The top 24 bits give 0 … 2^24 − 1; dividing by 2^23 and subtracting 1 maps them to −1 up
        // to just below 1.
        return static_cast<double>(state_ >> 8) / static_cast<double>(1u << 23) - 1.0;
    }

  private:
    std::uint32_t state_ = 0x4b414c44;
};

struct Mix {
    std::vector<double> left, right;
    int sampleRate;

    // Adds `voice(t)` (t in seconds from the hit) from `at` for `seconds`, panned −1 … 1.
    template <class Voice>
    void add(double at, double seconds, double pan, Voice&& voice) {
        // A voice that would pass the end of the loop is cut there, not wrapped to the start, so
        // voices have to fade out by themselves before the seam.
        const auto first = static_cast<std::size_t>(at * sampleRate);
        const auto count = static_cast<std::size_t>(seconds * sampleRate);
        // Constant-power panning: the squares of the two gains add up to 1. Pan −1 gives 1 and 0,
        // pan 0 gives about 0.707 on both sides.
        const double toLeft = std::cos((pan + 1) * pi / 4), toRight = std::sin((pan + 1) * pi / 4);
        for (std::size_t i = 0; i < count && first + i < left.size(); ++i) {
            // Called once per frame in rising order, which the voices that draw noise or remember
            // their previous value depend on.
            const double value = voice(static_cast<double>(i) / sampleRate);
            left[first + i] += value * toLeft;
            right[first + i] += value * toRight;
        }
    }
};

}  // namespace

Stereo demoLoop(int sampleRate) {
    const double beat = 60.0 / beatsPerMinute;
    // 8 beats of 0.5 s at 48000 Hz make 192000 frames.
    const auto frames = static_cast<std::size_t>(beatsPerLoop * beat * sampleRate);
    Mix mix{std::vector<double>(frames), std::vector<double>(frames), sampleRate};
    Noise noise;

    // Chords, two beats each: A minor, F, C, G, with their roots in the bass on every beat.
    const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {60, 64, 67}, {55, 59, 62}};
    for (int c = 0; c < 4; ++c) {
        const double at = c * 2 * beat, length = 2 * beat;
        for (int n = 0; n < 3; ++n) {
            const double f = noteFrequency(chords[c][n]);
            // The three notes of a chord sit at pan −1, 0 and 1. The envelope starts and ends at
            // zero, so neither the chord changes nor the loop's seam click.
            mix.add(at, length, n - 1.0, [=](double t) {
                const double envelope =
                    std::min(1.0, t / 0.03) * std::min(1.0, (length - t) / 0.15);
                return 0.05 * envelope *
                       (std::sin(2 * pi * f * t) + 0.3 * std::sin(4 * pi * f * t) +
                        0.12 * std::sin(6 * pi * f * t));
            });
        }
        // Two octaves below the chord's first note: 57 becomes 33, which is 55 Hz.
        const double root = noteFrequency(chords[c][0] - 24);
        for (int b = 0; b < 2; ++b) {
            mix.add(at + b * beat, beat, 0, [=](double t) {
                const double envelope =
                    std::min(1.0, t / 0.005) * std::exp(-t * 4) * std::min(1.0, (beat - t) / 0.05);
                return 0.25 * envelope *
                       (std::sin(2 * pi * root * t) + 0.25 * std::sin(4 * pi * root * t));
            });
        }
    }
    // Kick on one and three (and the and of three), snare on two and four, hats on eighths.
    for (double at : {0.0, 2.0, 2.5, 4.0, 6.0, 6.5}) {
        mix.add(at * beat, 0.4, 0, [](double t) {
            // The phase is the integral of a falling pitch, 50 + 90·exp(−30t) Hz, so the kick
            // drops smoothly from 140 Hz towards 50 Hz.
            const double phase = 2 * pi * (50 * t + 90.0 / 30 * (1 - std::exp(-t * 30)));
            return 0.6 * std::exp(-t * 9) * std::sin(phase) * std::min(1.0, (0.4 - t) / 0.02);
        });
    }
    for (int at = 1; at < beatsPerLoop; at += 2) {
        // The generator is captured by reference so that each hit continues the sequence; a copy
        // would repeat the same noise. The hats draw from it after the snares, so reordering these
        // loops changes the output.
        mix.add(at * beat, 0.25, -0.1, [&noise](double t) {
            const double envelope = std::min(1.0, (0.25 - t) / 0.02);
            return envelope * (0.25 * noise.next() * std::exp(-t * 22) +
                               0.2 * std::sin(2 * pi * 185 * t) * std::exp(-t * 30));
        });
    }
    for (int eighth = 0; eighth < 2 * beatsPerLoop; ++eighth) {
        double previous = 0;
        mix.add(eighth * beat / 2, 0.06, 0.4, [&noise, &previous, eighth](double t) {
            // The difference of neighbouring noise values is a simple high-pass filter, which
            // leaves the hiss of a hat.
            const double white = noise.next(), high = white - previous;
            previous = white;
            const double accent = eighth % 2 == 0 ? 0.09 : 0.05;
            return accent * high * std::exp(-t * 70) * std::min(1.0, (0.06 - t) / 0.01);
        });
    }

    Stereo loop;
    loop.sampleRate = sampleRate;
    loop.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // tanh bends peaks smoothly into −1 … 1 where the summed voices would exceed it.
        loop.samples[2 * i] = static_cast<float>(std::tanh(mix.left[i]));
        loop.samples[2 * i + 1] = static_cast<float>(std::tanh(mix.right[i]));
    }
    return loop;
}

Comparison compareWithLoop(const Stereo& loop, const Stereo& heard) {
    Comparison result;
    const std::size_t length = loop.frames();
    const auto silent = [&](std::size_t i) {
        return heard.samples[2 * i] == 0.0f && heard.samples[2 * i + 1] == 0.0f;
    };
    std::size_t first = 0, end = heard.frames();
    while (first < end && silent(first)) ++first;
    while (end > first && silent(end - 1)) --end;
    // Nothing to compare leaves the result at its defaults, which bitExact() takes as no match.
    if (length == 0 || first == end) return result;

    const auto same = [&](std::size_t heardFrame, std::size_t loopFrame) {
        const std::size_t at = loopFrame % length;
        return heard.samples[2 * heardFrame] == loop.samples[2 * at] &&
               heard.samples[2 * heardFrame + 1] == loop.samples[2 * at + 1];
    };
    // The place in the loop where the first 256 heard frames all agree.
    const std::size_t probe = std::min<std::size_t>(256, end - first);
    for (std::size_t offset = 0; offset < length && !result.offset; ++offset) {
        std::size_t k = 0;
        while (k < probe && same(first + k, offset + k)) ++k;
        if (k == probe) result.offset = offset;
    }
    if (!result.offset) return result;
    // Whether the `count` heard frames from `heardFrame` on are the loop's from `loopFrame`.
    const auto runs = [&](std::size_t heardFrame, std::size_t loopFrame, std::size_t count) {
        // Stops at the end of the recording, so a match near the end rests on fewer frames than
        // asked for.
        for (std::size_t k = 0; k < count && heardFrame + k < end; ++k) {
            if (!same(heardFrame + k, loopFrame + k)) return false;
        }
        return true;
    };
    // How far ahead in the loop (at most a third of a second) the heard frames from `heardFrame`
    // go on, for 256 frames.
    const auto jumpAhead = [&](std::size_t heardFrame,
                               std::size_t loopFrame) -> std::optional<std::size_t> {
        for (std::size_t ahead = 1; ahead <= 16384 && ahead < length; ++ahead) {
            if (runs(heardFrame, loopFrame + ahead, 256)) return ahead;
        }
        return std::nullopt;
    };
    // Grows without being wrapped; same() takes it modulo the loop's length.
    std::size_t at = *result.offset;
    for (std::size_t k = first; k < end;) {
        if (same(k, at)) {
            ++k, ++at;
            continue;
        }
        // The last frame before `end` is not silent, so a run of silence is always followed by
        // something to compare.
        std::size_t quiet = 0;
        while (k + quiet < end && silent(k + quiet)) ++quiet;
        // Inserted silence is tried before lost frames. After 480 silent frames, a loop that
        // resumes at `at` means 480 dropouts; one that resumes at `at + 480` means 480 differing
        // frames.
        if (quiet > 0 && runs(k + quiet, at, 64)) {
            result.dropouts += quiet;  // inserted: the loop goes on where it was
            k += quiet;
        } else if (quiet > 0 && runs(k + quiet, at + quiet, 64)) {
            result.differing += quiet;  // in place of the loop's frames
            k += quiet, at += quiet;
        } else if (const auto ahead = jumpAhead(k, at)) {
            ++result.jumps;
            // Only the loop's position moves. The heard frame is looked at again and now matches,
            // so the walk still advances.
            result.jumped += *ahead;
            at += *ahead;
        } else {
            ++result.differing;
            ++k, ++at;
        }
    }
    // Frames jumped over need no subtracting, as they were never in the recording.
    result.compared = end - first - result.dropouts;
    return result;
}

}  // namespace KaldroDemo
