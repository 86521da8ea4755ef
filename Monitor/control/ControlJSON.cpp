#include "Monitor/control/ControlJSON.h"

#include <cmath>
#include <limits>

#include "Monitor/control/JSONFields.h"

namespace Monitor::ControlJSON {

using nlohmann::json;
using namespace JSONFields;

namespace {

// Writing ----------------------------------------------------------------------------------

void write(json& o, const PairingOffer& r) {
    put(o, "deviceID", r.deviceID);
    put(o, "deviceName", r.deviceName);
    put(o, "platform", r.platform);
    put(o, "ephemeralPublicKey", r.ephemeralPublicKey);
    if (r.securityVersion > 1) put(o, "securityVersion", r.securityVersion);
}
void write(json& o, const Hello& r) {
    put(o, "protocolVersion", r.protocolVersion);
    put(o, "deviceName", r.deviceName);
    put(o, "appVersion", r.appVersion);
}
void write(json& o, const StreamInfo& r) {
    put(o, "streamID", r.streamID);
    put(o, "sampleRate", r.sampleRate);
    put(o, "channels", r.channels);
    put(o, "udpPort", r.udpPort);
    put(o, "projectName", r.projectName);
}
void write(json& o, const Playhead& r) {
    put(o, "bar", r.bar);
    put(o, "beat", r.beat);
    put(o, "seconds", r.seconds);
    put(o, "isPlaying", r.isPlaying);
    put(o, "trackNumber", r.trackNumber);
    put(o, "trackName", r.trackName);
}
void write(json& o, const Transport& r) {
    put(o, "streamPosition", r.streamPosition);
    put(o, "songSample", r.songSample);
    put(o, "isPlaying", r.isPlaying);
    put(o, "tempo", r.tempo);
    put(o, "timeSignatureNumerator", r.timeSignatureNumerator);
    put(o, "timeSignatureDenominator", r.timeSignatureDenominator);
    put(o, "isCycling", r.isCycling);
}
void write(json& o, const TrackState& r) {
    put(o, "number", r.number);
    put(o, "name", r.name);
    put(o, "soloed", r.soloed);
    put(o, "muted", r.muted);
}
void write(json& o, const Cycle& r) {
    put(o, "isOn", r.isOn);
    put(o, "startSeconds", r.startSeconds);
    put(o, "endSeconds", r.endSeconds);
    put(o, "startBar", r.startBar);
    put(o, "startBeat", r.startBeat);
    put(o, "endBar", r.endBar);
    put(o, "endBeat", r.endBeat);
}
void write(json& o, const SongInfo& r) {
    put(o, "projectName", r.projectName);
    put(o, "endBar", r.endBar);
    put(o, "endBeat", r.endBeat);
    put(o, "stoppedSeconds", r.stoppedSeconds);
    put(o, "projectID", r.projectID);
    if (r.cycle) {
        json cycle = json::object();
        write(cycle, *r.cycle);
        o["cycle"] = std::move(cycle);
    }
    if (r.tracks) {
        json tracks = json::array();
        for (const auto& track : *r.tracks) {
            json entry = json::object();
            write(entry, track);
            tracks.push_back(std::move(entry));
        }
        o["tracks"] = std::move(tracks);
    }
    put(o, "trackOverviewsReady", r.trackOverviewsReady);
    put(o, "trackOverviewsMaking", r.trackOverviewsMaking);
    put(o, "trackOverviewsWaiting", r.trackOverviewsWaiting);
}
void write(json& o, const TransportCommand& r) {
    put(o, "id", r.id);
    put(o, "action", std::string(rawValue(r.action)));
    put(o, "seconds", r.seconds);
    put(o, "endSeconds", r.endSeconds);
    put(o, "track", r.track);
    put(o, "on", r.on);
}
void write(json& o, const TransportResult& r) {
    put(o, "id", r.id);
    put(o, "outcome", std::string(rawValue(r.outcome)));
}
void write(json& o, const Overview& r) {
    put(o, "projectName", r.projectName);
    put(o, "track", r.track);
    put(o, "trackName", r.trackName);
    put(o, "sourceStamp", r.sourceStamp);
    put(o, "startSeconds", r.startSeconds);
    put(o, "binSeconds", r.binSeconds);
    put(o, "peaks", r.peaks);
    put(o, "rms", r.rms);
}

// Reading ----------------------------------------------------------------------------------

void read(const json& o, PairingOffer& r) {
    r.deviceID = required<std::string>(o, "deviceID");
    r.deviceName = required<std::string>(o, "deviceName");
    r.platform = required<std::string>(o, "platform");
    r.ephemeralPublicKey = required<Platform::Bytes>(o, "ephemeralPublicKey");
    r.securityVersion = optional<std::int64_t>(o, "securityVersion").value_or(1);
}
void read(const json& o, Hello& r) {
    r.protocolVersion = required<std::int64_t>(o, "protocolVersion");
    r.deviceName = required<std::string>(o, "deviceName");
    r.appVersion = required<std::string>(o, "appVersion");
}
void read(const json& o, StreamInfo& r) {
    r.streamID = required<std::uint32_t>(o, "streamID");
    r.sampleRate = required<std::uint32_t>(o, "sampleRate");
    r.channels = required<std::uint8_t>(o, "channels");
    r.udpPort = required<std::uint16_t>(o, "udpPort");
    r.projectName = optional<std::string>(o, "projectName");
}
void read(const json& o, Playhead& r) {
    r.bar = optional<std::int64_t>(o, "bar");
    r.beat = optional<double>(o, "beat");
    r.seconds = optional<double>(o, "seconds");
    r.isPlaying = required<bool>(o, "isPlaying");
    r.trackNumber = optional<std::int64_t>(o, "trackNumber");
    r.trackName = optional<std::string>(o, "trackName");
}
void read(const json& o, Transport& r) {
    r.streamPosition = required<std::uint64_t>(o, "streamPosition");
    r.songSample = required<std::int64_t>(o, "songSample");
    r.isPlaying = required<bool>(o, "isPlaying");
    r.tempo = optional<double>(o, "tempo");
    r.timeSignatureNumerator = optional<std::int64_t>(o, "timeSignatureNumerator");
    r.timeSignatureDenominator = optional<std::int64_t>(o, "timeSignatureDenominator");
    r.isCycling = optional<bool>(o, "isCycling");
}
void read(const json& o, TrackState& r) {
    r.number = required<std::int64_t>(o, "number");
    r.name = required<std::string>(o, "name");
    r.soloed = required<bool>(o, "soloed");
    r.muted = required<bool>(o, "muted");
}
void read(const json& o, Cycle& r) {
    r.isOn = required<bool>(o, "isOn");
    r.startSeconds = required<double>(o, "startSeconds");
    r.endSeconds = required<double>(o, "endSeconds");
    r.startBar = optional<std::int64_t>(o, "startBar");
    r.startBeat = optional<std::int64_t>(o, "startBeat");
    r.endBar = optional<std::int64_t>(o, "endBar");
    r.endBeat = optional<std::int64_t>(o, "endBeat");
}
void read(const json& o, SongInfo& r) {
    r.projectName = optional<std::string>(o, "projectName");
    r.endBar = optional<std::int64_t>(o, "endBar");
    r.endBeat = optional<double>(o, "endBeat");
    r.stoppedSeconds = optional<double>(o, "stoppedSeconds");
    r.projectID = optional<std::string>(o, "projectID");
    if (const json* cycle = present(o, "cycle")) {
        r.cycle = Cycle{};
        read(object(*cycle, "cycle"), *r.cycle);
    }
    if (const json* tracks = present(o, "tracks")) {
        r.tracks = std::vector<TrackState>{};
        for (const auto& entry : array(*tracks, "tracks")) {
            TrackState track;
            read(object(entry, "tracks"), track);
            r.tracks->push_back(std::move(track));
        }
    }
    r.trackOverviewsReady = optional<std::vector<std::int64_t>>(o, "trackOverviewsReady");
    r.trackOverviewsMaking = optional<std::vector<std::int64_t>>(o, "trackOverviewsMaking");
    r.trackOverviewsWaiting = optional<std::vector<std::int64_t>>(o, "trackOverviewsWaiting");
}
void read(const json& o, TransportCommand& r) {
    r.id = required<Platform::UUID>(o, "id");
    const auto action = actionFromRawValue(required<std::string>(o, "action"));
    if (!action) fail("unknown action");
    r.action = *action;
    r.seconds = optional<double>(o, "seconds");
    r.endSeconds = optional<double>(o, "endSeconds");
    r.track = optional<std::int64_t>(o, "track");
    r.on = optional<bool>(o, "on");
}
void read(const json& o, TransportResult& r) {
    r.id = required<Platform::UUID>(o, "id");
    const auto outcome = outcomeFromRawValue(required<std::string>(o, "outcome"));
    if (!outcome) fail("unknown outcome");
    r.outcome = *outcome;
}
void read(const json& o, Overview& r) {
    r.projectName = optional<std::string>(o, "projectName");
    r.track = optional<std::int64_t>(o, "track");
    r.trackName = optional<std::string>(o, "trackName");
    r.sourceStamp = optional<double>(o, "sourceStamp");
    r.startSeconds = required<double>(o, "startSeconds");
    r.binSeconds = required<double>(o, "binSeconds");
    r.peaks = required<Platform::Bytes>(o, "peaks");
    r.rms = required<Platform::Bytes>(o, "rms");
}

// Entry points -----------------------------------------------------------------------------

template <class Record>
tl::expected<json, EncodingError> encodeRecord(const Record& record) {
    try {
        json o = json::object();
        write(o, record);
        return o;
    } catch (const WriteFailure& failure) {
        return tl::unexpected(EncodingError{failure.description});
    }
}

}  // namespace

tl::expected<json, EncodingError> toJSON(const PairingOffer& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const Hello& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const StreamInfo& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const Playhead& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const Transport& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const SongInfo& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const TransportCommand& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const TransportResult& r) {
    return encodeRecord(r);
}
tl::expected<json, EncodingError> toJSON(const Overview& r) {
    return encodeRecord(r);
}

template <class Record>
tl::expected<Record, DecodingError> fromJSON(const json& value) {
    try {
        Record record;
        read(object(value, "record"), record);
        return record;
    } catch (const ReadFailure& failure) {
        return tl::unexpected(DecodingError{failure.description});
    }
}

template tl::expected<PairingOffer, DecodingError> fromJSON<PairingOffer>(const json&);
template tl::expected<Hello, DecodingError> fromJSON<Hello>(const json&);
template tl::expected<StreamInfo, DecodingError> fromJSON<StreamInfo>(const json&);
template tl::expected<Playhead, DecodingError> fromJSON<Playhead>(const json&);
template tl::expected<Transport, DecodingError> fromJSON<Transport>(const json&);
template tl::expected<SongInfo, DecodingError> fromJSON<SongInfo>(const json&);
template tl::expected<TransportCommand, DecodingError> fromJSON<TransportCommand>(const json&);
template tl::expected<TransportResult, DecodingError> fromJSON<TransportResult>(const json&);
template tl::expected<Overview, DecodingError> fromJSON<Overview>(const json&);

tl::expected<std::string, EncodingError> text(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return tl::unexpected(EncodingError{"text is not UTF-8"});
    }
}

}  // namespace Monitor::ControlJSON
