#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace KaldroDemo {

// Stereo audio, interleaved left and right.
struct Stereo {
    int sampleRate = 48000;
    std::vector<float> samples;
    std::size_t frames() const { return samples.size() / 2; }
};

// The demo's music: two bars of drums and chords at 120 beats per minute, made the same way on
// every machine (its noise is seeded), so that it loops without a click.
Stereo demoLoop(int sampleRate = 48000);

// How what a listener heard compares with the loop it was sent: where in the loop it begins,
// how many frames were compared after its leading silence, and how many of them differ. A
// listener that heard a gap or a changed sample differs from that frame on.
struct Comparison {
    std::optional<std::size_t> offset;  // absent: the heard audio matches no place in the loop
    std::size_t compared = 0;
    std::size_t differing = 0;
    bool bitExact() const { return offset && compared > 0 && differing == 0; }
};
Comparison compareWithLoop(const Stereo& loop, const Stereo& heard);

}  // namespace KaldroDemo
