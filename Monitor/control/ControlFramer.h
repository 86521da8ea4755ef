#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "Monitor/control/ControlMessage.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// Control messages on a TCP stream: each one a 4-byte big-endian length L, then L bytes of
// UTF-8 JSON, L at most 65536. One framer per connection reads; `frame` writes.
class ControlFramer {
  public:
    static constexpr std::uint32_t maxMessageBytes = 65536;

    struct FramingError {
        enum class Case { messageTooLarge, badMessage };
        Case kind;
        std::int64_t length = 0;  // messageTooLarge: the offending length

        friend bool operator==(const FramingError&, const FramingError&) = default;
    };

    // What `frame` can fail with: the encoder's own error, or a message too large to send.
    using FrameError = std::variant<EncodingError, FramingError>;

    static tl::expected<Platform::Bytes, FrameError> frame(const ControlMessage& message);

    // Appends `bytes` and returns every message they complete, in stream order. On an error
    // nothing is returned; the connection is to be closed.
    tl::expected<std::vector<ControlMessage>, FramingError> feed(Platform::ByteView bytes);

    std::size_t bufferedBytes() const { return buffer_.size(); }

  private:
    Platform::Bytes buffer_;
};

}  // namespace Monitor
