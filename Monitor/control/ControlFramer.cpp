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

tl::expected<Platform::Bytes, ControlFramer::FrameError> ControlFramer::frame(
    const ControlMessage& message, RecordSealer& sealer) {
    const auto text = message.encoded();
    if (!text) return tl::unexpected(FrameError{text.error()});
    if (text->size() > maxMessageBytes) {
        return tl::unexpected(FrameError{FramingError{FramingError::Case::messageTooLarge,
                                                      static_cast<std::int64_t>(text->size())}});
    }
    return sealer.seal(Platform::asBytes(*text));
}

void ControlFramer::append(Platform::ByteView bytes) {
    // What was read moves out once, before the buffer grows.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void ControlFramer::openRecords(const RecordKey& key) {
    opener_.emplace(key);
}

tl::expected<std::optional<ControlMessage>, ControlFramer::FramingError> ControlFramer::next() {
    if (buffer_.size() - consumed_ < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + consumed_;
    const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                 std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
    const std::uint32_t limit =
        maxMessageBytes +
        (opener_ ? static_cast<std::uint32_t>(Platform::ChaCha20Poly1305::tagSize) : 0u);
    if (length > limit)
        return tl::unexpected(FramingError{FramingError::Case::messageTooLarge, length});
    if (buffer_.size() - consumed_ < std::size_t{length} + 4) return std::nullopt;
    const Platform::ByteView header(p, 4);
    const Platform::ByteView payload(p + 4, length);
    consumed_ += std::size_t{length} + 4;
    tl::expected<ControlMessage, DecodingError> message = tl::unexpected(DecodingError{});
    if (opener_) {
        const auto json = opener_->open(header, payload);
        if (!json) return tl::unexpected(FramingError{FramingError::Case::badRecord});
        message = ControlMessage::decode(*json);
    } else {
        message = ControlMessage::decode(payload);
    }
    if (!message) return tl::unexpected(FramingError{FramingError::Case::badMessage});
    return std::optional<ControlMessage>(std::move(*message));
}

tl::expected<std::vector<ControlMessage>, ControlFramer::FramingError> ControlFramer::feed(
    Platform::ByteView bytes) {
    append(bytes);
    std::vector<ControlMessage> messages;
    while (true) {
        auto message = next();
        if (!message) return tl::unexpected(message.error());
        if (!*message) return messages;
        messages.push_back(std::move(**message));
    }
}

}  // namespace Monitor
