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

AudioSubscribe::Datagram AudioSubscribe::encoded(const Platform::SymmetricKey& key) const {
    Datagram out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    out[4] = version;
    out[5] = static_cast<std::uint8_t>(kind);
    Platform::storeLittleEndian(out.data() + 8, streamID);
    Platform::storeLittleEndian(out.data() + 12, counter);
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
    const std::uint8_t* p = datagram.data();
    if (p[4] != version) return tl::unexpected(DecodeError{Case::unsupportedVersion, p[4]});
    if (p[5] != 1 && p[5] != 2) return tl::unexpected(DecodeError{Case::badKind, p[5]});
    return AudioSubscribe{static_cast<Kind>(p[5]), Platform::loadLittleEndian<std::uint32_t>(p + 8),
                          Platform::loadLittleEndian<std::uint64_t>(p + 12)};
}

bool AudioSubscribe::looksLikeSubscribe(Platform::ByteView datagram) {
    return datagram.size() == size && hasMagic(datagram);
}

}  // namespace Monitor
