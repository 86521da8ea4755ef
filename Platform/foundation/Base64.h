#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/Bytes.h"

namespace Platform {

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64Encoded(ByteView bytes);

// Strict: only the standard alphabet, length a multiple of 4, padding only at the end and only
// where the length calls for it, unused bits zero. Absent for anything else.
std::optional<Bytes> base64Decoded(std::string_view text);

}  // namespace Platform
