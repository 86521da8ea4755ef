#include "Platform/crypto/X25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
    return {key, EVP_PKEY_free};
}

}  // namespace

tl::expected<X25519PublicKey, CryptoError> X25519PublicKey::fromRawRepresentation(ByteView bytes) {
    if (bytes.size() != byteCount) return tl::unexpected(CryptoError::invalidKey);
    X25519PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.raw_.begin());
    return key;
}

SharedSecret::~SharedSecret() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

X25519PrivateKey X25519PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    precondition(key != nullptr, "X25519: key generation failed");
    return X25519PrivateKey(own(key));
}

tl::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::fromRawRepresentation(
    ByteView bytes) {
    if (bytes.size() != 32) return tl::unexpected(CryptoError::invalidKey);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), 32);
    if (key == nullptr) return tl::unexpected(CryptoError::invalidKey);
    return X25519PrivateKey(own(key));
}

X25519PublicKey X25519PrivateKey::publicKey() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    precondition(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) == 1 && length == 32,
                 "X25519: public key unavailable");
    return *X25519PublicKey::fromRawRepresentation(raw);
}

tl::expected<SharedSecret, CryptoError> X25519PrivateKey::sharedSecretFromKeyAgreement(
    const X25519PublicKey& peer) const {
    const auto& raw = peer.rawRepresentation();
    const auto peerKey =
        own(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!peerKey) return tl::unexpected(CryptoError::keyAgreementFailed);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    std::array<std::uint8_t, 32> secret{};
    std::size_t length = secret.size();
    const bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                         EVP_PKEY_derive_set_peer(context.get(), peerKey.get()) == 1 &&
                         EVP_PKEY_derive(context.get(), secret.data(), &length) == 1 &&
                         length == secret.size();
    static constexpr std::array<std::uint8_t, 32> zero{};
    const bool allZero = CRYPTO_memcmp(secret.data(), zero.data(), zero.size()) == 0;
    SharedSecret result(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!derived || allZero) return tl::unexpected(CryptoError::keyAgreementFailed);
    return result;
}

}  // namespace Platform
