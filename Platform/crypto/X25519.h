#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>

#include <tl/expected.hpp>

#include "Platform/foundation/Bytes.h"

struct evp_pkey_st;

namespace Platform {

enum class CryptoError {
    invalidKey,          // bytes that are not a key of the expected kind (wrong length)
    keyAgreementFailed,  // the agreement failed or produced the all-zero secret
};

// An X25519 public key: 32 raw bytes (RFC 7748).
class X25519PublicKey {
  public:
    static constexpr std::size_t byteCount = 32;

    // Refuses any length other than 32 bytes.
    static tl::expected<X25519PublicKey, CryptoError> fromRawRepresentation(ByteView bytes);

    const std::array<std::uint8_t, byteCount>& rawRepresentation() const { return raw_; }

    friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

  private:
    X25519PublicKey() = default;
    std::array<std::uint8_t, byteCount> raw_{};
};

// The 32-byte result of an X25519 agreement; wiped when destroyed, never printed.
class SharedSecret {
  public:
    explicit SharedSecret(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
    SharedSecret(const SharedSecret&) = default;
    SharedSecret& operator=(const SharedSecret&) = default;
    ~SharedSecret();

    ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }

    // What test frameworks print for a secret: never its bytes.
    friend void PrintTo(const SharedSecret&, std::ostream* out) { *out << "<SharedSecret>"; }

  private:
    std::array<std::uint8_t, 32> bytes_;
};

// An X25519 private key. Immutable; copies share the key, which the library wipes when the
// last copy goes.
class X25519PrivateKey {
  public:
    // A fresh key from the cryptography library's random generator.
    static X25519PrivateKey generate();
    // A key from its 32 raw bytes (fixed keys for test vectors); other lengths are refused.
    static tl::expected<X25519PrivateKey, CryptoError> fromRawRepresentation(ByteView bytes);

    X25519PublicKey publicKey() const;

    // X25519(this key, peer): fails on a library error or the all-zero result that a
    // low-order peer key produces.
    tl::expected<SharedSecret, CryptoError> sharedSecretFromKeyAgreement(
        const X25519PublicKey& peer) const;

  private:
    explicit X25519PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace Platform
