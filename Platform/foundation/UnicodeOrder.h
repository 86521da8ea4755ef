#pragma once

#include <string>
#include <string_view>

namespace Platform {

// `text` in Unicode canonical composition (NFC); text that is not UTF-8 comes back unchanged.
std::string canonicalComposition(std::string_view text);

// Orders strings by the Unicode scalar values of their NFC forms (byte order for ASCII):
// negative, zero or positive like strcmp.
int compareUnicodeScalars(std::string_view a, std::string_view b);

}  // namespace Platform
