#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// A 128-bit identifier, written as 36 characters of upper-case hexadecimal with dashes.
class UUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    UUID() = default;  // all zero
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4) identifier.
    static UUID random();
    // Parses the 8-4-4-4-12 form in either case; absent for anything else.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;
    const Bytes& bytes() const { return bytes_; }

    friend auto operator<=>(const UUID&, const UUID&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace Platform

template <>
struct std::hash<Platform::UUID> {
    std::size_t operator()(const Platform::UUID& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (const auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
