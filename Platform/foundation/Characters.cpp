#include "Platform/foundation/Characters.h"

#include <utf8proc.h>

#include <limits>

namespace Platform {

namespace {

// Walks `text` character by character; `atBoundary(offset)` is called at the start of each
// character after the first and at the end, and stops the walk by returning false. The number
// of characters begun.
template <class F>
std::size_t walk(std::string_view text, F atBoundary) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    std::size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (remaining > 0) {
        utf8proc_int32_t codepoint = -1;
        auto length = utf8proc_iterate(bytes, remaining, &codepoint);
        bool breaks;
        if (length < 1) {  // invalid sequence: one byte, one character, and a fresh start
            length = 1;
            breaks = true;
            previous = -1;
            state = 0;
        } else {
            breaks = previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
            previous = codepoint;
        }
        if (breaks) {
            const auto offset = text.size() - static_cast<std::size_t>(remaining);
            if (count > 0 && !atBoundary(offset)) return count;
            ++count;
        }
        bytes += length;
        remaining -= length;
    }
    atBoundary(text.size());
    return count;
}

std::size_t countUpTo(std::string_view text, std::size_t stopAfter) {
    std::size_t seen = 0;
    return walk(text, [&](std::size_t) { return ++seen <= stopAfter; });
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

namespace Platform {

std::size_t prefixOfWholeCharacters(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t fits = 0;
    walk(text, [&](std::size_t offset) {
        if (offset > maxBytes) return false;
        fits = offset;
        return true;
    });
    return fits;
}

}  // namespace Platform
