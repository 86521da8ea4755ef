#include "Monitor/audio/AudioSubscribe.h"

#include <algorithm>

#include "Platform/crypto/ConstantTime.h"
#include "Platform/foundation/LittleEndian.h"

namespace Monitor {

namespace {
bool hasMagic(Platform::ByteView bytes) {
    return bytes.size() >= 4 &&
           std::equal(AudioSubscribe::magic.begin(), AudioSubscribe::magic.end(), bytes.begin());
}
}  // namespace

AudioSubscribe::Datagram AudioSubscribe::body(std::uint8_t withVersion) const {
    Datagram out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    out[4] = withVersion;
    out[5] = static_cast<std::uint8_t>(kind);
    Platform::storeLittleEndian(out.data() + 8, streamID);
    Platform::storeLittleEndian(out.data() + 12, counter);
    return out;
}

Platform::ChaCha20Poly1305::Nonce AudioSubscribe::nonce(std::uint32_t streamID,
                                                        std::uint64_t counter) {
    Platform::ChaCha20Poly1305::Nonce nonce{};
    nonce[0] = 0x02;
    Platform::storeLittleEndian(nonce.data() + 1, streamID);
    for (std::size_t i = 0; i < 7; ++i)
        nonce[5 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

AudioSubscribe::Datagram AudioSubscribe::encoded(const DatagramCipher& cipher) const {
    const auto* aead = cipher.aead();
    if (aead == nullptr) {
        auto out = body(version);
        const auto code = cipher.mac()->authenticate(Platform::ByteView(out.data(), bodySize));
        std::copy_n(code.begin(), macSize, out.begin() + bodySize);
        return out;
    }
    auto out = body(sealedVersion);
    aead->seal(nonce(streamID, counter), Platform::ByteView(out.data(), bodySize), {},
               std::span(out).subspan(bodySize));
    return out;
}

tl::expected<AudioSubscribe, AudioSubscribe::DecodeError> AudioSubscribe::decode(
    Platform::ByteView datagram, const DatagramCipher& cipher) {
    using Case = DecodeError::Case;
    const auto* aead = cipher.aead();
    if (aead == nullptr) return decode(datagram, *cipher.mac());
    if (datagram.size() != size) return tl::unexpected(DecodeError{Case::badLength});
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{Case::badMagic});
    const auto stream = Platform::loadLittleEndian<std::uint32_t>(datagram.data() + 8);
    const auto counter = Platform::loadLittleEndian<std::uint64_t>(datagram.data() + 12);
    if (!aead->open(nonce(stream, counter), datagram.first(bodySize), datagram.subspan(bodySize),
                    {}))
        return tl::unexpected(DecodeError{Case::badAuthentication});
    return readAuthenticated(datagram, sealedVersion);
}

AudioSubscribe::Datagram AudioSubscribe::encoded(const Platform::SymmetricKey& key) const {
    auto out = body(version);
    const auto code = Platform::hmacSHA256(key.bytes(), Platform::ByteView(out.data(), bodySize));
    std::copy_n(code.begin(), macSize, out.begin() + bodySize);
    return out;
}

tl::expected<AudioSubscribe, AudioSubscribe::DecodeError> AudioSubscribe::decode(
    Platform::ByteView datagram, const Platform::SymmetricKey& key) {
    // Keying costs more than these two checks: leave obvious junk before it.
    if (datagram.size() != size) return tl::unexpected(DecodeError{DecodeError::Case::badLength});
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{DecodeError::Case::badMagic});
    return decode(datagram, Platform::HMACSHA256(key));
}

tl::expected<AudioSubscribe, AudioSubscribe::DecodeError> AudioSubscribe::decode(
    Platform::ByteView datagram, const Platform::HMACSHA256& mac) {
    using Case = DecodeError::Case;
    if (datagram.size() != size) return tl::unexpected(DecodeError{Case::badLength});
    if (!hasMagic(datagram)) return tl::unexpected(DecodeError{Case::badMagic});
    const auto code = mac.authenticate(datagram.first(bodySize));
    if (!Platform::constantTimeEqual(Platform::ByteView(code.data(), macSize),
                                     datagram.subspan(bodySize))) {
        return tl::unexpected(DecodeError{Case::badAuthentication});
    }
    return readAuthenticated(datagram, version);
}

tl::expected<AudioSubscribe, AudioSubscribe::DecodeError> AudioSubscribe::readAuthenticated(
    Platform::ByteView datagram, std::uint8_t expectedVersion) {
    using Case = DecodeError::Case;
    const std::uint8_t* p = datagram.data();
    if (p[4] != expectedVersion) return tl::unexpected(DecodeError{Case::unsupportedVersion, p[4]});
    if (p[5] != 1 && p[5] != 2) return tl::unexpected(DecodeError{Case::badKind, p[5]});
    return AudioSubscribe{static_cast<Kind>(p[5]), Platform::loadLittleEndian<std::uint32_t>(p + 8),
                          Platform::loadLittleEndian<std::uint64_t>(p + 12)};
}

bool AudioSubscribe::looksLikeSubscribe(Platform::ByteView datagram) {
    return datagram.size() == size && hasMagic(datagram);
}

}  // namespace Monitor
