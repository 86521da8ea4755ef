#pragma once

#include <cstdint>

namespace Monitor {

// The host's transport state at one point of the stream.
struct TransportEvent {
    std::uint64_t stream = 0;  // ring position the state refers to
    std::int64_t song = 0;     // host song position in samples there
    bool isPlaying = false;
    bool isCycling = false;
    bool isRecording = false;
    double tempo = 0;  // beats per minute; 0 if the host reports none
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;

    friend bool operator==(const TransportEvent&, const TransportEvent&) = default;
};

}  // namespace Monitor
