#include "Monitor/control/ControlMessage.h"

#include <array>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Platform/foundation/Characters.h"

namespace Monitor {

using nlohmann::json;
using namespace JSONFields;

namespace {

constexpr std::array<std::string_view, 16> typeNames = {"pairingOffer",
                                                        "pairingProof",
                                                        "pairingDecision",
                                                        "hello",
                                                        "streamInfo",
                                                        "nack",
                                                        "playhead",
                                                        "ping",
                                                        "pong",
                                                        "transport",
                                                        "song",
                                                        "transportCommand",
                                                        "transportResult",
                                                        "overview",
                                                        "pairingProofUnavailable",
                                                        "bye"};

// The record under `key`, read with the record rules.
template <class Record>
Record record(const json& o, const char* key) {
    const json* value = present(o, key);
    if (value == nullptr) fail(std::string("missing ") + key);
    auto decoded = ControlJSON::fromJSON<Record>(*value);
    if (!decoded) fail(decoded.error().description);
    return std::move(*decoded);
}

template <class Record>
void putRecord(json& o, const char* key, const Record& r) {
    auto encoded = ControlJSON::toJSON(r);
    if (!encoded) throw WriteFailure{encoded.error().description};
    o[key] = std::move(*encoded);
}

ControlMessage::Payload payloadOf(const json& o, std::string_view type) {
    using M = ControlMessage;
    if (type == "pairingOffer") return record<PairingOffer>(o, "pairingOffer");
    if (type == "pairingProof") {
        auto proof = required<Platform::Bytes>(o, "pairingProof");
        if (proof.size() != ControlMessage::proofBytes) fail("bad proof length");
        return M::PairingProof{std::move(proof)};
    }
    if (type == "pairingProofUnavailable") return M::PairingProofUnavailable{};
    if (type == "pairingDecision") return M::PairingDecision{required<bool>(o, "pairingDecision")};
    if (type == "hello") return record<Hello>(o, "hello");
    if (type == "streamInfo") return record<StreamInfo>(o, "streamInfo");
    if (type == "nack") {
        const json* sequences = present(o, "sequences");
        if (sequences == nullptr) fail("missing sequences");
        if (array(*sequences, "sequences").size() > ControlMessage::maxNackSequences) {
            fail("too many sequences");
        }
        auto list = as<std::vector<std::uint32_t>>(*sequences, "sequences");
        return M::Nack{required<std::uint32_t>(o, "streamID"), std::move(list)};
    }
    if (type == "playhead") return record<Playhead>(o, "playhead");
    if (type == "ping") return M::Ping{required<std::uint64_t>(o, "t")};
    if (type == "pong") return M::Pong{required<std::uint64_t>(o, "t")};
    if (type == "bye") return M::Bye{};
    if (type == "transport") return record<Transport>(o, "transport");
    if (type == "song") {
        auto song = record<SongInfo>(o, "song");
        if (song.projectName &&
            !Platform::hasAtMostCharacters(*song.projectName, SongInfo::maxNameCharacters)) {
            fail("name too long");
        }
        return song;
    }
    if (type == "transportCommand") {
        auto command = record<TransportCommand>(o, "command");
        if (!command.isValid()) fail("bad command");
        return command;
    }
    if (type == "transportResult") return record<TransportResult>(o, "result");
    if (type == "overview") {
        auto overview = record<Overview>(o, "overview");
        if (!overview.isValid()) fail("bad overview");
        return overview;
    }
    fail("unknown type");
}

}  // namespace

std::string_view ControlMessage::typeName(Kind kind) {
    return typeNames[static_cast<std::size_t>(kind)];
}

tl::expected<json, EncodingError> ControlMessage::toJSON() const {
    try {
        json o = json::object();
        o["type"] = std::string(typeName());
        std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, PairingOffer>) {
                    putRecord(o, "pairingOffer", p);
                } else if constexpr (std::is_same_v<P, PairingProof>) {
                    put(o, "pairingProof", p.proof);
                } else if constexpr (std::is_same_v<P, PairingDecision>) {
                    put(o, "pairingDecision", p.accepted);
                } else if constexpr (std::is_same_v<P, Hello>) {
                    putRecord(o, "hello", p);
                } else if constexpr (std::is_same_v<P, StreamInfo>) {
                    putRecord(o, "streamInfo", p);
                } else if constexpr (std::is_same_v<P, Nack>) {
                    put(o, "streamID", p.streamID);
                    o["sequences"] = value(p.sequences);
                } else if constexpr (std::is_same_v<P, Playhead>) {
                    putRecord(o, "playhead", p);
                } else if constexpr (std::is_same_v<P, Ping> || std::is_same_v<P, Pong>) {
                    put(o, "t", p.t);
                } else if constexpr (std::is_same_v<P, Transport>) {
                    putRecord(o, "transport", p);
                } else if constexpr (std::is_same_v<P, SongInfo>) {
                    putRecord(o, "song", p);
                } else if constexpr (std::is_same_v<P, TransportCommand>) {
                    putRecord(o, "command", p);
                } else if constexpr (std::is_same_v<P, TransportResult>) {
                    putRecord(o, "result", p);
                } else if constexpr (std::is_same_v<P, Overview>) {
                    putRecord(o, "overview", p);
                }
                // pairingProofUnavailable and bye carry nothing.
            },
            payload);
        return o;
    } catch (const WriteFailure& failure) {
        return tl::unexpected(EncodingError{failure.description});
    }
}

tl::expected<std::string, EncodingError> ControlMessage::encoded() const {
    auto object = toJSON();
    if (!object) return tl::unexpected(object.error());
    return ControlJSON::text(*object);
}

tl::expected<ControlMessage, DecodingError> ControlMessage::fromJSON(const json& o) {
    try {
        if (!o.is_object()) fail("not an object");
        return ControlMessage{payloadOf(o, required<std::string>(o, "type"))};
    } catch (const ReadFailure& failure) {
        return tl::unexpected(DecodingError{failure.description});
    }
}

tl::expected<ControlMessage, DecodingError> ControlMessage::decode(Platform::ByteView text) {
    const auto parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return tl::unexpected(DecodingError{"not JSON"});
    return fromJSON(parsed);
}

}  // namespace Monitor
