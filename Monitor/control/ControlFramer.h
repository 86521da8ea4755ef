#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "Monitor/control/ControlMessage.h"
#include "Monitor/control/SealedRecords.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// Control messages on a TCP stream: each one a 4-byte big-endian length L, then L bytes of
// UTF-8 JSON, L at most 65536. One framer per connection reads; `frame` writes. A version 2
// connection seals every frame after trust (see RecordSealer): L then counts the tag too.
class ControlFramer {
  public:
    static constexpr std::uint32_t maxMessageBytes = 65536;

    struct FramingError {
        enum class Case { messageTooLarge, badMessage, badRecord };
        Case kind;
        std::int64_t length = 0;  // messageTooLarge: the offending length

        friend bool operator==(const FramingError&, const FramingError&) = default;
    };

    // What `frame` can fail with: the encoder's own error, or a message too large to send.
    using FrameError = std::variant<EncodingError, FramingError>;

    static tl::expected<Platform::Bytes, FrameError> frame(const ControlMessage& message);
    // The same message as `sealer`'s next record.
    static tl::expected<Platform::Bytes, FrameError> frame(const ControlMessage& message,
                                                           RecordSealer& sealer);

    // Appends `bytes` and returns every message they complete, in stream order. On an error
    // nothing is returned; the connection is to be closed.
    tl::expected<std::vector<ControlMessage>, FramingError> feed(Platform::ByteView bytes);

    // The same in two steps, for a reader that may turn to sealed records between two
    // messages: `append`, then `next` until it gives nothing.
    void append(Platform::ByteView bytes);
    tl::expected<std::optional<ControlMessage>, FramingError> next();

    // Every frame after the ones read so far is a sealed record under `key`.
    void openRecords(const RecordKey& key);
    bool readsRecords() const { return opener_.has_value(); }

    std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

  private:
    Platform::Bytes buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already read
    std::optional<RecordOpener> opener_;
};

}  // namespace Monitor
