#include "Platform/crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

#include "Platform/foundation/Precondition.h"

namespace Platform {

void secureRandomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    precondition(out.size() <= INT_MAX, "secureRandomBytes: request too large");
    precondition(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1,
                 "secureRandomBytes: the system's random generator failed");
}

}  // namespace Platform
