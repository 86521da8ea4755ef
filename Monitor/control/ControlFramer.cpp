#include "Monitor/control/ControlFramer.h"

namespace Monitor {

tl::expected<Platform::Bytes, ControlFramer::FrameError> ControlFramer::frame(
    const ControlMessage& message) {
    const auto text = message.encoded();
    if (!text) return tl::unexpected(FrameError{text.error()});
    const auto length = text->size();
    if (length > maxMessageBytes) {
        return tl::unexpected(FrameError{
            FramingError{FramingError::Case::messageTooLarge, static_cast<std::int64_t>(length)}});
    }
    Platform::Bytes bytes(4 + length);
    bytes[0] = static_cast<std::uint8_t>(length >> 24);
    bytes[1] = static_cast<std::uint8_t>(length >> 16);
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    std::copy(text->begin(), text->end(), bytes.begin() + 4);
    return bytes;
}

tl::expected<std::vector<ControlMessage>, ControlFramer::FramingError> ControlFramer::feed(
    Platform::ByteView bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<ControlMessage> messages;
    std::size_t consumed = 0;
    // Frames are taken from the front; the rest moves down once, at the end.
    auto compact = [&] {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
    };
    while (buffer_.size() - consumed >= 4) {
        const std::uint8_t* p = buffer_.data() + consumed;
        const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        if (length > maxMessageBytes) {
            compact();
            return tl::unexpected(FramingError{FramingError::Case::messageTooLarge, length});
        }
        if (buffer_.size() - consumed < std::size_t{length} + 4) break;
        const Platform::ByteView payload(p + 4, length);
        consumed += std::size_t{length} + 4;
        auto message = ControlMessage::decode(payload);
        if (!message) {
            compact();
            return tl::unexpected(FramingError{FramingError::Case::badMessage});
        }
        messages.push_back(std::move(*message));
    }
    compact();
    return messages;
}

}  // namespace Monitor
