#pragma once

#include <array>
#include <cstdint>

#include <tl/expected.hpp>

#include "Monitor/audio/DatagramCipher.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// The 36-byte datagram a phone sends to the sender's audio port to start, refresh or stop its
// stream. Little-endian: "KLDS", version 1, kind, two reserved 0 bytes, streamID, counter
// (20 bytes), then the first 16 bytes of HMAC-SHA256 with the phone's key over those 20.
// Security version 2 writes version 2 and puts there the ChaCha20-Poly1305 tag of nothing, with
// the 20 bytes as additional data, under nonce 0x02, the stream ID and the counter's low 7
// bytes (little-endian). A phone's counter only grows within a stream, and one connection's
// key serves every stream of it, so the stream ID is what keeps two streams' nonces apart.
struct AudioSubscribe {
    enum class Kind : std::uint8_t { subscribe = 1, unsubscribe = 2 };

    struct DecodeError {
        enum class Case {
            badLength,
            badMagic,
            badAuthentication,
            unsupportedVersion,  // value: the version byte found
            badKind,             // value: the kind byte found
        };
        Case kind;
        std::uint8_t value = 0;

        friend bool operator==(const DecodeError&, const DecodeError&) = default;
    };

    static constexpr std::array<std::uint8_t, 4> magic = {'K', 'L', 'D', 'S'};
    static constexpr std::uint8_t version = 1;
    static constexpr std::uint8_t sealedVersion = 2;
    static constexpr std::size_t bodySize = 20;
    static constexpr std::size_t macSize = 16;
    static constexpr std::size_t size = 36;

    using Datagram = std::array<std::uint8_t, size>;

    Kind kind = Kind::subscribe;
    std::uint32_t streamID = 0;
    std::uint64_t counter = 0;

    Datagram encoded(const Platform::SymmetricKey& key) const;

    static tl::expected<AudioSubscribe, DecodeError> decode(Platform::ByteView datagram,
                                                            const Platform::SymmetricKey& key);
    static tl::expected<AudioSubscribe, DecodeError> decode(Platform::ByteView datagram,
                                                            const Platform::HMACSHA256& mac);

    // Either version, as `cipher`'s version says.
    Datagram encoded(const DatagramCipher& cipher) const;
    static tl::expected<AudioSubscribe, DecodeError> decode(Platform::ByteView datagram,
                                                            const DatagramCipher& cipher);
    static Platform::ChaCha20Poly1305::Nonce nonce(std::uint32_t streamID, std::uint64_t counter);

    // Exactly 36 bytes starting with the magic: worth trying keys on.
    static bool looksLikeSubscribe(Platform::ByteView datagram);

    friend bool operator==(const AudioSubscribe&, const AudioSubscribe&) = default;

  private:
    Datagram body(std::uint8_t withVersion) const;
    static tl::expected<AudioSubscribe, DecodeError> readAuthenticated(
        Platform::ByteView datagram, std::uint8_t expectedVersion);
};

}  // namespace Monitor
