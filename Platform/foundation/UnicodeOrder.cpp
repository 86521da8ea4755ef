/*
 * Normalises text to NFC through utf8proc and compares strings in that form, so a precomposed
 * letter equals its base letter followed by the combining mark.
 */
#include "Platform/foundation/UnicodeOrder.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace Platform {

std::string canonicalComposition(std::string_view text) {
    utf8proc_uint8_t* composed = nullptr;
    const auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative length is utf8proc's error code, as for malformed UTF-8.
    if (length < 0) return std::string(text);
    // utf8proc allocates the result with malloc, so it is released with free, even if building the
    // string throws.
    const std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> owner(composed, std::free);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

int compareUnicodeScalars(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order.
    return canonicalComposition(a).compare(canonicalComposition(b));
}

}  // namespace Platform
