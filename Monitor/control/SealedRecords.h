#pragma once

#include <cstdint>
#include <optional>

#include "Monitor/pairing/SecureSession.h"
#include "Platform/crypto/ChaCha20Poly1305.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// One direction of a version 2 control connection after trust: every frame is a 4-byte
// big-endian length L, then L bytes of ChaCha20-Poly1305 output (the JSON, then a 16-byte tag)
// with the length as additional data. The nonce is the direction's IV XOR the frame's number
// (from 0, big-endian in the last 8 bytes), counted by both ends and never sent: a frame
// dropped, repeated, reordered or changed on the way fails its tag.
class RecordSealer {
  public:
    explicit RecordSealer(const RecordKey& key);
    // The whole frame for `json`.
    Platform::Bytes seal(Platform::ByteView json);
    std::uint64_t count() const { return count_; }

  private:
    Platform::ChaCha20Poly1305 cipher_;
    std::array<std::uint8_t, 12> iv_;
    std::uint64_t count_ = 0;
};

class RecordOpener {
  public:
    explicit RecordOpener(const RecordKey& key);
    // The JSON of the next frame, whose 4 length bytes were `header` and body `sealed`; nothing
    // when its tag fails (the connection is then to be closed: the count no longer matches).
    std::optional<Platform::Bytes> open(Platform::ByteView header, Platform::ByteView sealed);

  private:
    Platform::ChaCha20Poly1305 cipher_;
    std::array<std::uint8_t, 12> iv_;
    std::uint64_t count_ = 0;
};

// The nonce of frame `count` under `iv`.
Platform::ChaCha20Poly1305::Nonce recordNonce(const std::array<std::uint8_t, 12>& iv,
                                              std::uint64_t count);

}  // namespace Monitor
