#include "Platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace Platform {

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Platform
