#include "Monitor/control/SealedRecords.h"

namespace Monitor {

Platform::ChaCha20Poly1305::Nonce recordNonce(const std::array<std::uint8_t, 12>& iv,
                                              std::uint64_t count) {
    Platform::ChaCha20Poly1305::Nonce nonce = iv;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[11 - i] ^= static_cast<std::uint8_t>(count >> (8 * i));
    return nonce;
}

RecordSealer::RecordSealer(const RecordKey& key) : cipher_(key.key), iv_(key.iv) {}

Platform::Bytes RecordSealer::seal(Platform::ByteView json) {
    const auto length = json.size() + Platform::ChaCha20Poly1305::tagSize;
    Platform::Bytes frame(4 + length);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    cipher_.seal(recordNonce(iv_, count_++), Platform::ByteView(frame.data(), 4), json,
                 std::span(frame).subspan(4));
    return frame;
}

RecordOpener::RecordOpener(const RecordKey& key) : cipher_(key.key), iv_(key.iv) {}

std::optional<Platform::Bytes> RecordOpener::open(Platform::ByteView header,
                                                  Platform::ByteView sealed) {
    if (sealed.size() < Platform::ChaCha20Poly1305::tagSize) return std::nullopt;
    Platform::Bytes json(sealed.size() - Platform::ChaCha20Poly1305::tagSize);
    if (!cipher_.open(recordNonce(iv_, count_), header, sealed, json)) return std::nullopt;
    ++count_;
    return json;
}

}  // namespace Monitor
