#pragma once

#include <cstddef>
#include <string_view>

namespace Platform {

// The number of user-perceived characters (extended grapheme clusters) in UTF-8 `text`;
// each invalid byte counts as one character.
std::size_t characterCount(std::string_view text);

// Whether `text` holds at most `limit` characters; stops counting past the limit.
bool hasAtMostCharacters(std::string_view text, std::size_t limit);

// The length in bytes of the longest run of whole characters at the start of `text` that is
// at most `maxBytes` long.
std::size_t prefixOfWholeCharacters(std::string_view text, std::size_t maxBytes);

}  // namespace Platform
