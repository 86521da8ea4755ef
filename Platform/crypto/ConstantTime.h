#pragma once

#include "Platform/foundation/Bytes.h"

namespace Platform {

// True when a and b have the same length and the same bytes. The time taken depends only on
// the length, never on where the bytes differ.
[[nodiscard]] bool constantTimeEqual(ByteView a, ByteView b) noexcept;

}  // namespace Platform
