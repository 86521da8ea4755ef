#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace Platform {

// Stores `value` at `out` least significant byte first, whatever the host's byte order.
template <std::unsigned_integral T>
inline void storeLittleEndian(std::uint8_t* out, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::unsigned_integral T>
inline T loadLittleEndian(const std::uint8_t* in) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{in[i]} << (8 * i));
    return value;
}

}  // namespace Platform
