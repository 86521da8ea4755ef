#include "Platform/crypto/SymmetricKey.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "Platform/crypto/ConstantTime.h"
#include "Platform/crypto/SecureRandom.h"

namespace Platform {

SymmetricKey SymmetricKey::random() {
    SymmetricKey key;
    secureRandomBytes(key.bytes_);
    return key;
}

std::optional<SymmetricKey> SymmetricKey::fromBytes(ByteView bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    SymmetricKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

SymmetricKey::~SymmetricKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    return constantTimeEqual(a.bytes(), b.bytes());
}

}  // namespace Platform
