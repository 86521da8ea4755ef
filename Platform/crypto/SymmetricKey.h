#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>

#include "Platform/foundation/Bytes.h"

namespace Platform {

// A 256-bit secret key. Its bytes are wiped when it is destroyed or overwritten, compared in
// constant time, and never printed: there is no stream operator on purpose.
class SymmetricKey {
  public:
    static constexpr std::size_t byteCount = 32;

    // A fresh key from the secure random generator.
    static SymmetricKey random();
    // Absent unless `bytes` is exactly 32 bytes.
    static std::optional<SymmetricKey> fromBytes(ByteView bytes);

    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey();

    // The key material, for the primitives that consume it; do not keep copies.
    ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }

    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);
    // What test frameworks print for a key: never its bytes.
    friend void PrintTo(const SymmetricKey&, std::ostream* out) { *out << "<SymmetricKey>"; }

  private:
    SymmetricKey() = default;
    std::array<std::uint8_t, byteCount> bytes_{};
};

}  // namespace Platform
