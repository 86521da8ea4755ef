#include "Monitor/control/ControlMessage.h"

#include <array>
#include <type_traits>
#include <utility>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Platform/foundation/Characters.h"

namespace Monitor {

using nlohmann::json;
using namespace JSONFields;

namespace {

using M = ControlMessage;

#define KALDRO_TYPE_NAME(kind, Type, key) #kind,
constexpr std::array<std::string_view, M::kindCount> typeNames = {
    KALDRO_CONTROL_MESSAGE_TYPES(KALDRO_TYPE_NAME)};
#undef KALDRO_TYPE_NAME

#define KALDRO_PAYLOAD_KEY(kind, Type, key) key,
constexpr std::array<const char*, M::kindCount> payloadKeys = {
    KALDRO_CONTROL_MESSAGE_TYPES(KALDRO_PAYLOAD_KEY)};
#undef KALDRO_PAYLOAD_KEY

// A key for every payload that carries something, none for those that carry nothing.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::is_empty_v<std::variant_alternative_t<I, M::Payload>> ==
             (payloadKeys[I] == nullptr)) &&
            ...);
}(std::make_index_sequence<M::kindCount>{}));

// The envelope's checks on records read from a message (not from a registry file).
template <class Record>
void check(const Record&) {}
void check(const SongInfo& song) {
    if (song.projectName &&
        !Platform::hasAtMostCharacters(*song.projectName, SongInfo::maxNameCharacters)) {
        fail("name too long");
    }
}
void check(const TransportCommand& command) {
    if (!command.isValid()) fail("bad command");
}
void check(const Overview& overview) {
    if (!overview.isValid()) fail("bad overview");
}

// The common shape: a record under its key, with the record rules and the checks above.
template <class P>
struct Codec {
    static void write(json& o, const char* key, const P& payload) {
        auto encoded = ControlJSON::toJSON(payload);
        if (!encoded) throw WriteFailure{encoded.error().description};
        o[key] = std::move(*encoded);
    }
    static P read(const json& o, const char* key) {
        const json* value = present(o, key);
        if (value == nullptr) fail(std::string("missing ") + key);
        auto decoded = ControlJSON::fromJSON<P>(*value);
        if (!decoded) fail(decoded.error().description);
        check(*decoded);
        return std::move(*decoded);
    }
};

template <>
struct Codec<M::PairingProof> {
    static void write(json& o, const char* key, const M::PairingProof& p) { put(o, key, p.proof); }
    static M::PairingProof read(const json& o, const char* key) {
        auto proof = required<Platform::Bytes>(o, key);
        if (proof.size() != M::proofBytes) fail("bad proof length");
        return {std::move(proof)};
    }
};

template <class P, Platform::Bytes P::*field, std::size_t size>
struct FixedBytesCodec {
    static void write(json& o, const char* key, const P& p) { put(o, key, p.*field); }
    static P read(const json& o, const char* key) {
        auto bytes = required<Platform::Bytes>(o, key);
        if (bytes.size() != size) fail(std::string("bad ") + key + " length");
        P payload;
        payload.*field = std::move(bytes);
        return payload;
    }
};
template <>
struct Codec<M::PairingCommitment>
    : FixedBytesCodec<M::PairingCommitment, &M::PairingCommitment::commitment, M::commitmentBytes> {
};
template <>
struct Codec<M::PairingNonce>
    : FixedBytesCodec<M::PairingNonce, &M::PairingNonce::nonce, M::pairingNonceBytes> {};

template <>
struct Codec<M::PairingDecision> {
    static void write(json& o, const char* key, const M::PairingDecision& p) {
        put(o, key, p.accepted);
    }
    static M::PairingDecision read(const json& o, const char* key) {
        return {required<bool>(o, key)};
    }
};

// The sequences under the key, beside "streamID".
template <>
struct Codec<M::Nack> {
    static void write(json& o, const char* key, const M::Nack& p) {
        put(o, "streamID", p.streamID);
        put(o, key, p.sequences);
    }
    static M::Nack read(const json& o, const char* key) {
        const json* sequences = present(o, key);
        if (sequences == nullptr) fail(std::string("missing ") + key);
        // Counted before converting: a peer must not make us build a long list.
        if (array(*sequences, key).size() > M::maxNackSequences) fail("too many sequences");
        auto list = as<std::vector<std::uint32_t>>(*sequences, key);
        return {required<std::uint32_t>(o, "streamID"), std::move(list)};
    }
};

template <class P>
struct TimeCodec {
    static void write(json& o, const char* key, const P& p) { put(o, key, p.t); }
    static P read(const json& o, const char* key) { return {required<std::uint64_t>(o, key)}; }
};
template <>
struct Codec<M::Ping> : TimeCodec<M::Ping> {};
template <>
struct Codec<M::Pong> : TimeCodec<M::Pong> {};

template <class P>
struct EmptyCodec {
    static void write(json&, const char*, const P&) {}
    static P read(const json&, const char*) { return {}; }
};
template <>
struct Codec<M::PairingProofUnavailable> : EmptyCodec<M::PairingProofUnavailable> {};
template <>
struct Codec<M::Bye> : EmptyCodec<M::Bye> {};

template <std::size_t I>
M::Payload readPayload(const json& o) {
    using P = std::variant_alternative_t<I, M::Payload>;
    return M::Payload{std::in_place_index<I>, Codec<P>::read(o, payloadKeys[I])};
}

// One reader per kind, in the table's order.
constexpr auto payloadReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<M::Payload (*)(const json&), M::kindCount>{&readPayload<I>...};
}
(std::make_index_sequence<M::kindCount>{});

M::Payload payloadOf(const json& o, std::string_view type) {
    for (std::size_t i = 0; i < typeNames.size(); ++i) {
        if (typeNames[i] == type) return payloadReaders[i](o);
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
        const char* key = payloadKeys[payload.index()];
        std::visit([&](const auto& p) { Codec<std::decay_t<decltype(p)>>::write(o, key, p); },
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
