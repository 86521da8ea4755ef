#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "Monitor/control/ControlRecords.h"
#include "Monitor/control/Overview.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// Why a message or record could not be written: a NaN or infinite number (named by its key:
// "tempo: a number is NaN or infinite"), or text that is not UTF-8.
struct EncodingError {
    std::string description;
    friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

// Why a message or record could not be read; the description is one of the fixed texts
// ("bad proof length", "too many sequences", "name too long", "bad command", "bad overview")
// where one applies.
struct DecodingError {
    std::string description;
    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

// The message types, in wire order: the case (its `Kind` and its "type" string), its payload
// type, and the JSON key its payload is written under (none for those that carry nothing).
// Adding a type takes a row here and its payload; a payload that is not a record under its
// key also gets its own codec in ControlMessage.cpp.
#define KALDRO_CONTROL_MESSAGE_TYPES(X)                          \
    X(pairingOffer, PairingOffer, "pairingOffer")                \
    X(pairingProof, PairingProof, "pairingProof")                \
    X(pairingDecision, PairingDecision, "pairingDecision")       \
    X(hello, Hello, "hello")                                     \
    X(streamInfo, StreamInfo, "streamInfo")                      \
    X(nack, Nack, "sequences")                                   \
    X(playhead, Playhead, "playhead")                            \
    X(ping, Ping, "t")                                           \
    X(pong, Pong, "t")                                           \
    X(transport, Transport, "transport")                         \
    X(song, SongInfo, "song")                                    \
    X(transportCommand, TransportCommand, "command")             \
    X(transportResult, TransportResult, "result")                \
    X(overview, Overview, "overview")                            \
    X(pairingProofUnavailable, PairingProofUnavailable, nullptr) \
    X(bye, Bye, nullptr)                                         \
    X(pairingCommitment, PairingCommitment, "pairingCommitment") \
    X(pairingNonce, PairingNonce, "pairingNonce")

#define KALDRO_PAYLOAD_TYPE(kind, Type, key) , Type
#define KALDRO_KIND(kind, Type, key) kind,

// The one message type of the control connection: a tagged variant whose JSON form is an
// object with a "type" key naming the case and the payload under the case's keys.
struct ControlMessage {
    using PairingOffer = Monitor::PairingOffer;
    using Hello = Monitor::Hello;
    using StreamInfo = Monitor::StreamInfo;
    using Playhead = Monitor::Playhead;
    using Transport = Monitor::Transport;
    using SongInfo = Monitor::SongInfo;
    using TrackState = Monitor::TrackState;
    using Cycle = Monitor::Cycle;
    using TransportCommand = Monitor::TransportCommand;
    using TransportResult = Monitor::TransportResult;
    using Overview = Monitor::Overview;

    static constexpr std::size_t proofBytes = 16;
    static constexpr std::size_t maxNackSequences = 1024;

    struct PairingProof {
        Platform::Bytes proof;  // 16 bytes
        friend bool operator==(const PairingProof&, const PairingProof&) = default;
    };
    // Security version 2's committed code: the host's commitment, then each side's nonce.
    static constexpr std::size_t commitmentBytes = 32;
    static constexpr std::size_t pairingNonceBytes = 32;
    struct PairingCommitment {
        Platform::Bytes commitment;  // 32 bytes
        friend bool operator==(const PairingCommitment&, const PairingCommitment&) = default;
    };
    struct PairingNonce {
        Platform::Bytes nonce;  // 32 bytes
        friend bool operator==(const PairingNonce&, const PairingNonce&) = default;
    };
    struct PairingDecision {
        bool accepted = false;
        friend bool operator==(const PairingDecision&, const PairingDecision&) = default;
    };
    struct Nack {
        std::uint32_t streamID = 0;
        std::vector<std::uint32_t> sequences;
        friend bool operator==(const Nack&, const Nack&) = default;
    };
    struct Ping {
        std::uint64_t t = 0;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        std::uint64_t t = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct PairingProofUnavailable {
        friend bool operator==(const PairingProofUnavailable&,
                               const PairingProofUnavailable&) = default;
    };
    struct Bye {
        friend bool operator==(const Bye&, const Bye&) = default;
    };

    // The table's rows each bring a leading comma; a `void` in front takes the first one.
    template <class First, class... Rest>
    using VariantOfRest = std::variant<Rest...>;

    // In the table's order; `Kind` follows the same order.
    using Payload = VariantOfRest<void KALDRO_CONTROL_MESSAGE_TYPES(KALDRO_PAYLOAD_TYPE)>;
    enum class Kind { KALDRO_CONTROL_MESSAGE_TYPES(KALDRO_KIND) };
    static constexpr std::size_t kindCount = std::variant_size_v<Payload>;

    Payload payload;

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    // The "type" string: "pairingOffer", "nack", "song", "transportCommand", …
    std::string_view typeName() const { return typeName(kind()); }
    static std::string_view typeName(Kind kind);

    tl::expected<nlohmann::json, EncodingError> toJSON() const;
    // The compact JSON text.
    tl::expected<std::string, EncodingError> encoded() const;

    static tl::expected<ControlMessage, DecodingError> fromJSON(const nlohmann::json& object);
    // From UTF-8 JSON text.
    static tl::expected<ControlMessage, DecodingError> decode(Platform::ByteView text);

    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

#undef KALDRO_PAYLOAD_TYPE
#undef KALDRO_KIND

}  // namespace Monitor
