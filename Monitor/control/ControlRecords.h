#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/Bytes.h"
#include "Platform/foundation/UUID.h"

// The records carried by control messages and stored in registry files. Plain values with
// field-by-field equality; their JSON forms live in ControlJSON.
namespace Monitor {

struct PairingOffer {
    std::string deviceID;
    std::string deviceName;
    std::string platform;
    Platform::Bytes ephemeralPublicKey;
    // The highest security version the sender speaks. Written only above 1 ("securityVersion"),
    // so a version 1 offer is byte for byte what a phone without it sends and reads.
    std::int64_t securityVersion = 1;

    friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};

struct Hello {
    // What the plug-in sends; also advertised in the service's TXT record.
    static constexpr std::int64_t currentProtocolVersion = 6;

    std::int64_t protocolVersion = currentProtocolVersion;
    std::string deviceName;
    std::string appVersion;

    friend bool operator==(const Hello&, const Hello&) = default;
};

struct StreamInfo {
    std::uint32_t streamID = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::uint16_t udpPort = 0;
    std::optional<std::string> projectName;

    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

struct Playhead {
    std::optional<std::int64_t> bar;
    std::optional<double> beat;
    std::optional<double> seconds;
    bool isPlaying = false;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::string> trackName;

    friend bool operator==(const Playhead&, const Playhead&) = default;
};

struct Transport {
    std::uint64_t streamPosition = 0;
    std::int64_t songSample = 0;
    bool isPlaying = false;
    std::optional<double> tempo;
    std::optional<std::int64_t> timeSignatureNumerator;
    std::optional<std::int64_t> timeSignatureDenominator;
    std::optional<bool> isCycling;

    friend bool operator==(const Transport&, const Transport&) = default;
};

struct TrackState {
    std::int64_t number = 0;
    std::string name;
    bool soloed = false;
    bool muted = false;

    friend bool operator==(const TrackState&, const TrackState&) = default;
};

struct Cycle {
    bool isOn = false;
    double startSeconds = 0;
    double endSeconds = 0;
    std::optional<std::int64_t> startBar;
    std::optional<std::int64_t> startBeat;
    std::optional<std::int64_t> endBar;
    std::optional<std::int64_t> endBeat;

    friend bool operator==(const Cycle&, const Cycle&) = default;
};

struct SongInfo {
    static constexpr std::size_t maxNameCharacters = 512;

    std::optional<std::string> projectName;
    std::optional<std::int64_t> endBar;
    std::optional<double> endBeat;
    std::optional<double> stoppedSeconds;
    std::optional<std::string> projectID;
    std::optional<Cycle> cycle;
    std::optional<std::vector<TrackState>> tracks;
    std::optional<std::vector<std::int64_t>> trackOverviewsReady;
    std::optional<std::vector<std::int64_t>> trackOverviewsMaking;
    std::optional<std::vector<std::int64_t>> trackOverviewsWaiting;

    // The song's end in seconds from "endBar" and "endBeat" at this tempo and metre.
    std::optional<double> estimatedEndSeconds(double tempo, std::int64_t numerator,
                                              std::int64_t denominator) const;

    friend bool operator==(const SongInfo&, const SongInfo&) = default;
};

struct TransportCommand {
    enum class Action { play, stop, seek, overview, loop, loopOn, loopOff, solo, clearSolo };

    Platform::UUID id;
    Action action = Action::play;
    std::optional<double> seconds;
    std::optional<double> endSeconds;
    std::optional<std::int64_t> track;
    std::optional<bool> on;

    bool isValid() const;

    friend bool operator==(const TransportCommand&, const TransportCommand&) = default;
};

struct TransportResult {
    enum class Outcome {
        done,
        notTrusted,
        logicNotRunning,
        noProjectOpen,
        lcdNotFound,
        timeNotShown,
        notApplied,
        appNotResponding,
        cycleOn,
        bounceFailed,
        locatorsNotShown,
        trackNotFound,
        typing,
        logicNotFront,
        inspectorHidden,
    };

    Platform::UUID id;
    Outcome outcome = Outcome::done;

    friend bool operator==(const TransportResult&, const TransportResult&) = default;
};

// Raw values: the names as they stand in JSON.
std::string_view rawValue(TransportCommand::Action action);
std::optional<TransportCommand::Action> actionFromRawValue(std::string_view text);
std::string_view rawValue(TransportResult::Outcome outcome);
std::optional<TransportResult::Outcome> outcomeFromRawValue(std::string_view text);

}  // namespace Monitor
