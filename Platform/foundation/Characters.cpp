#include "Platform/foundation/Characters.h"

#include <utf8proc.h>

#include <limits>

namespace Platform {

namespace {

std::size_t countUpTo(std::string_view text, std::size_t stopAfter) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    std::size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (remaining > 0 && count <= stopAfter) {
        utf8proc_int32_t codepoint = -1;
        auto length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 1) {  // invalid sequence: one byte, one character, and a fresh start
            length = 1;
            ++count;
            previous = -1;
            state = 0;
        } else if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            ++count;
            previous = codepoint;
        } else {
            previous = codepoint;
        }
        bytes += length;
        remaining -= length;
    }
    return count;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    return countUpTo(text, std::numeric_limits<std::size_t>::max() - 1);
}

bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    // Every character is at least one byte.
    if (text.size() <= limit) return true;
    return countUpTo(text, limit) <= limit;
}

}  // namespace Platform
