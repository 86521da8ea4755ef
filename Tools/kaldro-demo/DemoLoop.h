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
// how many frames were compared after its leading silence, and how many of them differ. Frames
// replaced by silence (audio lost) differ. Two things upstream or downstream of the network
// are counted apart instead: silence inserted with nothing missing around it (the listener's
// playback ran dry and went on where it was), and the loop going on further ahead with nothing
// in between (the JACK transport the player follows jumped, as a late dummy driver catches up,
// so those frames were never played). A stream that lost a packet on the way shows silence in
// its place, never a clean jump.
struct Comparison {
    std::optional<std::size_t> offset;  // absent: the heard audio matches no place in the loop
    std::size_t compared = 0;
    std::size_t differing = 0;
    std::size_t dropouts = 0;  // frames of inserted silence, not compared
    std::size_t jumps = 0;     // places where the loop went on further ahead
    std::size_t jumped = 0;    // loop frames passed over there
    bool bitExact() const { return offset && compared > 0 && differing == 0; }
};
Comparison compareWithLoop(const Stereo& loop, const Stereo& heard);

}  // namespace KaldroDemo
