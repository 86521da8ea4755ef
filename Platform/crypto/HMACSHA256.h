#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "Platform/crypto/SymmetricKey.h"
#include "Platform/foundation/Bytes.h"

struct evp_md_ctx_st;

namespace Platform {

using HMACSHA256Code = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `message`.
HMACSHA256Code sha256(ByteView message);

// HMAC-SHA256 (RFC 2104) of `message` with `key`, in one call.
HMACSHA256Code hmacSHA256(ByteView key, ByteView message);

// HMAC-SHA256 keyed once and used for many messages: the key's inner and outer hash states
// are computed at construction, so each message costs only its own hashing. Immutable and
// safe to share between threads; a thread's first use allocates its work state, later uses
// allocate nothing.
class HMACSHA256 {
  public:
    explicit HMACSHA256(ByteView key);
    explicit HMACSHA256(const SymmetricKey& key) : HMACSHA256(key.bytes()) {}
    ~HMACSHA256();
    HMACSHA256(HMACSHA256&&) noexcept;
    HMACSHA256& operator=(HMACSHA256&&) noexcept;

    HMACSHA256Code authenticate(ByteView message) const;
    // The code of the concatenation of `parts`, without concatenating them.
    HMACSHA256Code authenticate(std::initializer_list<ByteView> parts) const;

  private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> inner_;
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> outer_;
};

}  // namespace Platform
