#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "Monitor/audio/DatagramCipher.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// One UDP datagram of audio for one phone: a block of consecutive frames of a stream, its
// position, and a truncated HMAC-SHA256 with that phone's key over the whole datagram.
//
// Wire format, little-endian: "KLDM", version 1, flags, channels, reserved 0, sampleRate,
// streamID, sequence, samplePosition (28 bytes), the samples as 32-bit floats, then the first
// 16 bytes of the HMAC over everything before it.
//
// Security version 2 keeps the header, with version 2, and seals the samples with
// ChaCha20-Poly1305: the header is the additional data, the 16-byte tag takes the HMAC's place,
// and the nonce is 0x01, the retransmit flag, two zero bytes, the stream ID and the sequence
// (little-endian). A block is sent again only with the same samples, so no nonce ever covers
// two different messages under one key.
struct AudioPacket {
    struct Flags {
        std::uint8_t rawValue = 0;

        static const Flags retransmit;   // sent again in answer to a retransmission request
        static const Flags streamStart;  // the first block of the stream

        bool contains(Flags other) const { return (rawValue & other.rawValue) == other.rawValue; }
        friend Flags operator|(Flags a, Flags b) { return {std::uint8_t(a.rawValue | b.rawValue)}; }
        friend bool operator==(Flags, Flags) = default;
    };

    enum class EncodeError { badChannels, badSampleRate, badSampleCount, tooManyFrames };

    struct DecodeError {
        enum class Case {
            tooShort,
            badMagic,
            badAuthentication,
            unsupportedVersion,  // value: the version byte found
            badChannels,         // value: the channel byte found
            badSampleRate,       // value: the rate found
            badPayloadLength,    // value: the payload length in bytes
            tooManyFrames,       // value: the frame count
        };
        Case kind;
        std::int64_t value = 0;

        friend bool operator==(const DecodeError&, const DecodeError&) = default;
    };

    // The fixed fields of a packet, for encoding samples that live elsewhere.
    struct Header {
        Flags flags;
        std::uint8_t channels = 0;
        std::uint32_t sampleRate = 0;
        std::uint32_t streamID = 0;
        std::uint32_t sequence = 0;
        std::uint64_t samplePosition = 0;
    };

    static constexpr std::array<std::uint8_t, 4> magic = {'K', 'L', 'D', 'M'};
    static constexpr std::uint8_t version = 1;
    static constexpr std::uint8_t sealedVersion = 2;
    static constexpr std::size_t headerSize = 28;
    static constexpr std::size_t macSize = 16;
    static constexpr std::int64_t maxFrames = 256;
    static constexpr std::int64_t defaultFrames = 128;
    static constexpr std::array<std::uint32_t, 4> supportedSampleRates = {44100, 48000, 88200,
                                                                          96000};
    static bool isSupportedSampleRate(std::uint32_t rate);

    Flags flags;
    std::uint8_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t streamID = 0;
    std::uint32_t sequence = 0;
    std::uint64_t samplePosition = 0;
    std::vector<float> samples;

    std::int64_t frameCount() const;
    std::uint64_t endPosition() const {
        return samplePosition + static_cast<std::uint64_t>(frameCount());
    }

    tl::expected<Platform::Bytes, EncodeError> encoded(const Platform::SymmetricKey& key) const;

    // The datagram for `header` and `samples`, authenticated with `mac`, written into `out`
    // (resized; its capacity is reused, so a buffer reserved for the largest packet never
    // reallocates).
    static tl::expected<void, EncodeError> encode(const Header& header,
                                                  std::span<const float> samples,
                                                  const Platform::HMACSHA256& mac,
                                                  Platform::Bytes& out);

    static tl::expected<AudioPacket, DecodeError> decode(Platform::ByteView datagram,
                                                         const Platform::SymmetricKey& key);
    static tl::expected<AudioPacket, DecodeError> decode(Platform::ByteView datagram,
                                                         const Platform::HMACSHA256& mac);

    // Either version, as `cipher`'s version says.
    tl::expected<Platform::Bytes, EncodeError> encoded(const DatagramCipher& cipher) const;
    static tl::expected<void, EncodeError> encode(const Header& header,
                                                  std::span<const float> samples,
                                                  const DatagramCipher& cipher,
                                                  Platform::Bytes& out);
    // A version 2 datagram whose tag fails is `badAuthentication`, with nothing of it read.
    static tl::expected<AudioPacket, DecodeError> decode(Platform::ByteView datagram,
                                                         const DatagramCipher& cipher);
    static Platform::ChaCha20Poly1305::Nonce nonce(Flags flags, std::uint32_t streamID,
                                                   std::uint32_t sequence);

    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;

  private:
    // The fields of a datagram whose code or tag has passed; `opened`: its samples, already
    // decrypted (version 2).
    static tl::expected<AudioPacket, DecodeError> readAuthenticated(Platform::ByteView datagram,
                                                                    std::uint8_t expectedVersion,
                                                                    std::vector<float>* opened);
};

inline constexpr AudioPacket::Flags AudioPacket::Flags::retransmit{1};
inline constexpr AudioPacket::Flags AudioPacket::Flags::streamStart{2};

}  // namespace Monitor
