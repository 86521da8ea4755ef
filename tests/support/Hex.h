/*
 * Converts between bytes and hexadecimal text and builds simple byte patterns for tests. Parsing
 * takes either letter case and throws on other characters or an odd digit count, while output is
 * lowercase without separators.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// Bytes from hexadecimal text; spaces and newlines are ignored.
inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between bytes. Skipped whitespace leaves it alone, so
    // a pair may be split.
    int high = -1;
    for (const char c : text) {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c == ' ' || c == '\n')
            continue;
        else
            throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = value;
        } else {
            // For "a5", high is 10 and value 5, so 10 << 4 | 5 gives 165.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

template <class Container>
std::string toHex(const Container& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        // The cast keeps a negative char from giving a negative index.
        text.push_back(digits[static_cast<std::uint8_t>(byte) >> 4]);
        text.push_back(digits[static_cast<std::uint8_t>(byte) & 0x0f]);
    }
    return text;
}

inline std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
    return std::vector<std::uint8_t>(count, byte);
}

inline std::vector<std::uint8_t> range(int first, int last) {  // first … last − 1
    std::vector<std::uint8_t> bytes;
    for (int b = first; b < last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

}  // namespace TestSupport
