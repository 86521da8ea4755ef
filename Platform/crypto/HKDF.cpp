#include "Platform/crypto/HKDF.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {

void derive(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out, std::size_t length) {
    precondition(length <= 255 * 32, "HKDF-SHA256: output longer than 8160 bytes");
    if (length == 0) return;
    std::unique_ptr<EVP_KDF, void (*)(EVP_KDF*)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                     EVP_KDF_free);
    precondition(kdf != nullptr, "HKDF-SHA256: not available");
    std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                 EVP_KDF_CTX_free);
    precondition(context != nullptr, "HKDF-SHA256: out of memory");
    // OpenSSL wants non-const pointers in its parameter list; it only reads them.
    auto octets = [](const char* name, ByteView bytes) {
        static std::uint8_t empty = 0;
        return OSSL_PARAM_construct_octet_string(
            name, bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_KEY, ikm),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    precondition(EVP_KDF_derive(context.get(), out, length, params) == 1,
                 "HKDF-SHA256: derivation failed");
}

}  // namespace

Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    Bytes out(length);
    derive(inputKeyMaterial, salt, info, out.data(), length);
    return out;
}

SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info) {
    std::array<std::uint8_t, SymmetricKey::byteCount> out{};
    derive(inputKeyMaterial, salt, info, out.data(), out.size());
    auto key = SymmetricKey::fromBytes(out);
    OPENSSL_cleanse(out.data(), out.size());
    return *key;
}

}  // namespace Platform
