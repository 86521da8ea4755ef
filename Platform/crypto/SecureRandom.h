#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

namespace Platform {

// Fills `out` from the cryptography library's generator. A generator that cannot deliver is a
// broken system, not an input error: the program stops.
void secureRandomBytes(std::span<std::uint8_t> out);

template <class T>
requires std::is_trivially_copyable_v<T> T secureRandom() {
    T value;
    secureRandomBytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    return value;
}

}  // namespace Platform
