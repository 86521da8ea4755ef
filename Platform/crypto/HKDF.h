#pragma once

#include <cstddef>

#include "Platform/crypto/SymmetricKey.h"
#include "Platform/foundation/Bytes.h"

namespace Platform {

// HKDF-SHA256 (RFC 5869): extract with `salt`, expand with `info` to `length` bytes
// (at most 8160).
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// The same with a 32-byte output kept only in a key (wiped when the key goes).
SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info);

}  // namespace Platform
