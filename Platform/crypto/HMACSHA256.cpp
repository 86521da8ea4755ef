#include "Platform/crypto/HMACSHA256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {

constexpr std::size_t blockSize = 64;

void freeContext(evp_md_ctx_st* context) {
    EVP_MD_CTX_free(context);
}

std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> newContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    precondition(context != nullptr, "HMACSHA256: out of memory");
    return {context, freeContext};
}

void check(int result) {
    precondition(result == 1, "HMACSHA256: SHA-256 failed");
}

// Each thread's scratch state, allocated on its first use.
EVP_MD_CTX* workContext() {
    thread_local const auto context = newContext();
    return context.get();
}

}  // namespace

HMACSHA256Code sha256(ByteView message) {
    HMACSHA256Code digest{};
    unsigned int length = 0;
    check(
        EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr));
    return digest;
}

HMACSHA256::HMACSHA256(ByteView key) : inner_(newContext()), outer_(newContext()) {
    std::uint8_t block[blockSize] = {};
    if (key.size() > blockSize) {
        unsigned int length = 0;
        check(EVP_Digest(key.data(), key.size(), block, &length, EVP_sha256(), nullptr));
    } else if (!key.empty()) {
        std::copy(key.begin(), key.end(), block);
    }
    std::uint8_t pad[blockSize];
    for (std::size_t i = 0; i < blockSize; ++i) pad[i] = block[i] ^ 0x36;
    check(EVP_DigestInit_ex(inner_.get(), EVP_sha256(), nullptr));
    check(EVP_DigestUpdate(inner_.get(), pad, blockSize));
    for (std::size_t i = 0; i < blockSize; ++i) pad[i] = block[i] ^ 0x5c;
    check(EVP_DigestInit_ex(outer_.get(), EVP_sha256(), nullptr));
    check(EVP_DigestUpdate(outer_.get(), pad, blockSize));
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

HMACSHA256::~HMACSHA256() = default;
HMACSHA256::HMACSHA256(HMACSHA256&&) noexcept = default;
HMACSHA256& HMACSHA256::operator=(HMACSHA256&&) noexcept = default;

HMACSHA256Code HMACSHA256::authenticate(ByteView message) const {
    return authenticate({message});
}

HMACSHA256Code HMACSHA256::authenticate(std::initializer_list<ByteView> parts) const {
    precondition(inner_ != nullptr, "HMACSHA256: used after move");
    EVP_MD_CTX* work = workContext();
    HMACSHA256Code innerHash{};
    HMACSHA256Code code{};
    unsigned int length = 0;
    check(EVP_MD_CTX_copy_ex(work, inner_.get()));
    for (const auto part : parts) {
        if (!part.empty()) check(EVP_DigestUpdate(work, part.data(), part.size()));
    }
    check(EVP_DigestFinal_ex(work, innerHash.data(), &length));
    check(EVP_MD_CTX_copy_ex(work, outer_.get()));
    check(EVP_DigestUpdate(work, innerHash.data(), innerHash.size()));
    check(EVP_DigestFinal_ex(work, code.data(), &length));
    return code;
}

HMACSHA256Code hmacSHA256(ByteView key, ByteView message) {
    return HMACSHA256(key).authenticate(message);
}

}  // namespace Platform
