/*
 * A plain colour value whose makers are `constexpr`, so colours can be compile-time constants.
 */
#pragma once

#include <cstdint>

namespace Platform::UI {

// sRGB with straight (not premultiplied) alpha, each 0…1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;

    // 0xFF8000 gives red 1, green 128 / 255 ≈ 0.502 and blue 0; bits above the lowest 24 are
    // ignored.
    static constexpr Color hex(std::uint32_t rgb, double alpha = 1) {
        return {static_cast<double>((rgb >> 16) & 0xFF) / 255.0,
                static_cast<double>((rgb >> 8) & 0xFF) / 255.0,
                static_cast<double>(rgb & 0xFF) / 255.0, alpha};
    }
    constexpr Color opacity(double factor) const { return {red, green, blue, alpha * factor}; }
    static constexpr Color white() { return {1, 1, 1, 1}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace Platform::UI
