/*
 * Turns bytes into base64 text and back, three bytes and four characters at a time, through a
 * 24-bit number. Both directions share one alphabet, and the decoding table is built from it at
 * compile time. Decoding gives up at the first character or bit that does not fit.
 */
#include "Platform/foundation/Base64.h"

#include <array>

namespace Platform {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Starts from -1 so that bytes outside the alphabet, '=' included, differ from the value 0 that
// 'A' has.
constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto table = decodingTable();

}  // namespace

std::string base64Encoded(ByteView bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // For "Man" v is 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
        const std::uint32_t v =
            std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        text += alphabet[v >> 18];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second completed with four zero bits: "M" gives "TQ==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        text += alphabet[v >> 18];
        text += alphabet[(v >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        text += alphabet[v >> 18];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

std::optional<Bytes> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Before the last group padding stays 0, so the table lookup rejects any '='. "T=Q="
        // counts one padding character and fails on the inner '='.
        const int padding =
            last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const auto value =
                table[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
            if (value < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
        }
        bytes.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding == 2) {
            if ((v & 0xFFFF) != 0) return std::nullopt;  // bits beyond the one byte must be 0
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        if (padding == 1) {
            // "TWE=" passes, while "TWF=" leaves 0x40 here and is refused.
            if ((v & 0xFF) != 0) return std::nullopt;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes;
}

}  // namespace Platform
