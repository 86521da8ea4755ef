#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"

namespace Fuzz {

// The key the golden fixtures (tests/fixtures/audio) are sealed with: 0x40 … 0x5f.
inline const Platform::SymmetricKey& fixtureKey() {
    static const auto key = [] {
        std::uint8_t bytes[32];
        for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
        return *Platform::SymmetricKey::fromBytes(bytes);
    }();
    return key;
}

// `data` with its last `macSize` bytes replaced by a valid MAC, so that the fuzzer also
// reaches what a decoder does after authentication.
inline Platform::Bytes resealed(const std::uint8_t* data, std::size_t size, std::size_t macSize) {
    Platform::Bytes bytes(data, data + size);
    if (size < macSize) return bytes;
    const auto code =
        Platform::hmacSHA256(fixtureKey().bytes(), Platform::ByteView(data, size - macSize));
    std::copy_n(code.begin(), macSize, bytes.end() - static_cast<long>(macSize));
    return bytes;
}

// Version 2's fixture keys (tests/fixtures/v2): audio 0x40 … 0x5f, subscribe 0x60 … 0x7f,
// records 0x80 … 0x9f with IV 0xa0 … 0xab.
inline Platform::SymmetricKey keyFrom(int first) {
    std::uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return *Platform::SymmetricKey::fromBytes(bytes);
}

}  // namespace Fuzz
