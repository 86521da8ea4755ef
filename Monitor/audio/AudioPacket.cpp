#include "Monitor/audio/AudioPacket.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/crypto/ConstantTime.h"
#include "Platform/foundation/LittleEndian.h"

namespace Monitor {

using Platform::loadLittleEndian;
using Platform::storeLittleEndian;

namespace {

constexpr std::size_t minimumDatagram = AudioPacket::headerSize + 4 + AudioPacket::macSize;

bool hasMagic(Platform::ByteView bytes) {
    return std::equal(AudioPacket::magic.begin(), AudioPacket::magic.end(), bytes.begin());
}

}  // namespace

bool AudioPacket::isSupportedSampleRate(std::uint32_t rate) {
    return std::find(supportedSampleRates.begin(), supportedSampleRates.end(), rate) !=
           supportedSampleRates.end();
}

std::int64_t AudioPacket::frameCount() const {
    return channels == 0 ? 0 : static_cast<std::int64_t>(samples.size() / channels);
}

tl::expected<Platform::Bytes, AudioPacket::EncodeError> AudioPacket::encoded(
    const Platform::SymmetricKey& key) const {
    Platform::Bytes out;
    auto result = encode({flags, channels, sampleRate, streamID, sequence, samplePosition}, samples,
                         Platform::HMACSHA256(key), out);
    if (!result) return tl::unexpected(result.error());
    return out;
}

namespace {

// The header and samples of either version, with room for the code or tag after them.
tl::expected<void, AudioPacket::EncodeError> writeBody(const AudioPacket::Header& header,
                                                       std::span<const float> samples,
                                                       std::uint8_t version, Platform::Bytes& out) {
    using EncodeError = AudioPacket::EncodeError;
    constexpr auto headerSize = AudioPacket::headerSize;
    constexpr auto macSize = AudioPacket::macSize;
    if (header.channels != 1 && header.channels != 2) {
        return tl::unexpected(EncodeError::badChannels);
    }
    if (!AudioPacket::isSupportedSampleRate(header.sampleRate)) {
        return tl::unexpected(EncodeError::badSampleRate);
    }
    if (samples.empty() || samples.size() % header.channels != 0) {
        return tl::unexpected(EncodeError::badSampleCount);
    }
    if (samples.size() / header.channels > static_cast<std::size_t>(AudioPacket::maxFrames)) {
        return tl::unexpected(EncodeError::tooManyFrames);
    }
    const std::size_t body = headerSize + 4 * samples.size();
    out.resize(body + macSize);
    std::uint8_t* p = out.data();
    std::copy(AudioPacket::magic.begin(), AudioPacket::magic.end(), p);
    p[4] = version;
    p[5] = header.flags.rawValue;
    p[6] = header.channels;
    p[7] = 0;
    storeLittleEndian(p + 8, header.sampleRate);
    storeLittleEndian(p + 12, header.streamID);
    storeLittleEndian(p + 16, header.sequence);
    storeLittleEndian(p + 20, header.samplePosition);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p + headerSize, samples.data(), 4 * samples.size());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            storeLittleEndian(p + headerSize + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
        }
    }
    return {};
}

}  // namespace

tl::expected<void, AudioPacket::EncodeError> AudioPacket::encode(const Header& header,
                                                                 std::span<const float> samples,
                                                                 const Platform::HMACSHA256& mac,
                                                                 Platform::Bytes& out) {
    if (auto written = writeBody(header, samples, version, out); !written) return written;
    const std::size_t body = out.size() - macSize;
    const auto code = mac.authenticate(Platform::ByteView(out.data(), body));
    std::copy_n(code.begin(), macSize, out.data() + body);
    return {};
}

Platform::ChaCha20Poly1305::Nonce AudioPacket::nonce(Flags flags, std::uint32_t streamID,
                                                     std::uint32_t sequence) {
    Platform::ChaCha20Poly1305::Nonce nonce{};
    nonce[0] = 0x01;
    nonce[1] = flags.rawValue & Flags::retransmit.rawValue;
    storeLittleEndian(nonce.data() + 4, streamID);
    storeLittleEndian(nonce.data() + 8, sequence);
    return nonce;
}

tl::expected<void, AudioPacket::EncodeError> AudioPacket::encode(const Header& header,
                                                                 std::span<const float> samples,
                                                                 const DatagramCipher& cipher,
                                                                 Platform::Bytes& out) {
    if (const auto* mac = cipher.mac()) return encode(header, samples, *mac, out);
    if (auto written = writeBody(header, samples, sealedVersion, out); !written) return written;
    // Sealed in place: the samples become their ciphertext, the tag follows.
    const Platform::ByteView plaintext(out.data() + headerSize, out.size() - headerSize - macSize);
    cipher.aead()->seal(nonce(header.flags, header.streamID, header.sequence),
                        Platform::ByteView(out.data(), headerSize), plaintext,
                        std::span(out).subspan(headerSize));
    return {};
}

tl::expected<Platform::Bytes, AudioPacket::EncodeError> AudioPacket::encoded(
    const DatagramCipher& cipher) const {
    Platform::Bytes out;
    auto result = encode({flags, channels, sampleRate, streamID, sequence, samplePosition}, samples,
                         cipher, out);
    if (!result) return tl::unexpected(result.error());
    return out;
}

tl::expected<AudioPacket, AudioPacket::DecodeError> AudioPacket::decode(
    Platform::ByteView datagram, const Platform::SymmetricKey& key) {
    // Keying costs more than these two checks: leave obvious junk before it.
    if (datagram.size() < minimumDatagram) {
        return tl::unexpected(DecodeError{DecodeError::Case::tooShort});
    }
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{DecodeError::Case::badMagic});
    return decode(datagram, Platform::HMACSHA256(key));
}

tl::expected<AudioPacket, AudioPacket::DecodeError> AudioPacket::decode(
    Platform::ByteView datagram, const Platform::HMACSHA256& mac) {
    using Case = DecodeError::Case;
    if (datagram.size() < minimumDatagram) return tl::unexpected(DecodeError{Case::tooShort});
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{Case::badMagic});
    const std::size_t body = datagram.size() - macSize;
    const auto code = mac.authenticate(datagram.first(body));
    if (!Platform::constantTimeEqual(Platform::ByteView(code.data(), macSize),
                                     datagram.subspan(body))) {
        return tl::unexpected(DecodeError{Case::badAuthentication});
    }
    return readAuthenticated(datagram, version, nullptr);
}

tl::expected<AudioPacket, AudioPacket::DecodeError> AudioPacket::decode(
    Platform::ByteView datagram, const DatagramCipher& cipher) {
    using Case = DecodeError::Case;
    if (const auto* mac = cipher.mac()) return decode(datagram, *mac);
    if (datagram.size() < minimumDatagram) return tl::unexpected(DecodeError{Case::tooShort});
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{Case::badMagic});
    const std::uint8_t* p = datagram.data();
    const auto sealed = datagram.subspan(headerSize);
    // Opened into the packet's own samples (their bytes on the wire are little-endian floats).
    std::vector<float> samples((sealed.size() - macSize + 3) / 4);
    const auto plain =
        std::span(reinterpret_cast<std::uint8_t*>(samples.data()), sealed.size() - macSize);
    const auto nonce = AudioPacket::nonce(Flags{p[5]}, loadLittleEndian<std::uint32_t>(p + 12),
                                          loadLittleEndian<std::uint32_t>(p + 16));
    if (!cipher.aead()->open(nonce, datagram.first(headerSize), sealed, plain))
        return tl::unexpected(DecodeError{Case::badAuthentication});
    return readAuthenticated(datagram, sealedVersion, &samples);
}

tl::expected<AudioPacket, AudioPacket::DecodeError> AudioPacket::readAuthenticated(
    Platform::ByteView datagram, std::uint8_t expectedVersion, std::vector<float>* opened) {
    using Case = DecodeError::Case;
    const std::uint8_t* p = datagram.data();
    if (p[4] != expectedVersion) return tl::unexpected(DecodeError{Case::unsupportedVersion, p[4]});
    const std::uint8_t channels = p[6];
    if (channels == 0 || channels > 2)
        return tl::unexpected(DecodeError{Case::badChannels, channels});
    const auto sampleRate = loadLittleEndian<std::uint32_t>(p + 8);
    if (!isSupportedSampleRate(sampleRate)) {
        return tl::unexpected(DecodeError{Case::badSampleRate, sampleRate});
    }
    const auto payload = static_cast<std::int64_t>(datagram.size()) - 44;
    if (payload % (4 * channels) != 0) {
        return tl::unexpected(DecodeError{Case::badPayloadLength, payload});
    }
    const std::int64_t frames = payload / (4 * channels);
    if (frames > maxFrames) return tl::unexpected(DecodeError{Case::tooManyFrames, frames});

    AudioPacket packet;
    packet.flags = Flags{p[5]};
    packet.channels = channels;
    packet.sampleRate = sampleRate;
    packet.streamID = loadLittleEndian<std::uint32_t>(p + 12);
    packet.sequence = loadLittleEndian<std::uint32_t>(p + 16);
    packet.samplePosition = loadLittleEndian<std::uint64_t>(p + 20);
    if (opened != nullptr) {
        packet.samples = std::move(*opened);
        if constexpr (std::endian::native != std::endian::little) {
            for (auto& sample : packet.samples) {
                sample = std::bit_cast<float>(loadLittleEndian<std::uint32_t>(
                    reinterpret_cast<const std::uint8_t*>(&sample)));
            }
        }
        return packet;
    }
    packet.samples.resize(static_cast<std::size_t>(payload / 4));
    for (std::size_t i = 0; i < packet.samples.size(); ++i) {
        packet.samples[i] =
            std::bit_cast<float>(loadLittleEndian<std::uint32_t>(p + headerSize + 4 * i));
    }
    return packet;
}

}  // namespace Monitor
