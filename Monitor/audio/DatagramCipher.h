#pragma once

#include <cstdint>
#include <memory>

#include "Platform/crypto/ChaCha20Poly1305.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"

namespace Monitor {

// The keys of one phone's datagrams. In security version 1 both directions carry a truncated
// HMAC-SHA256 under the connection's one session key; in version 2 each direction is sealed
// with ChaCha20-Poly1305 under its own key.
struct DatagramKeys {
    // Version 1: the session key, both ways.
    DatagramKeys(const Platform::SymmetricKey& sessionKey)  // NOLINT: a session key is these keys
        : DatagramKeys(1, sessionKey, sessionKey) {}
    DatagramKeys(std::int64_t version, const Platform::SymmetricKey& audioKey,
                 const Platform::SymmetricKey& subscribeKey)
        : securityVersion(version), audio(audioKey), subscribe(subscribeKey) {}

    std::int64_t securityVersion;
    Platform::SymmetricKey audio;      // host → guest
    Platform::SymmetricKey subscribe;  // guest → host

    friend bool operator==(const DatagramKeys&, const DatagramKeys&) = default;
};

// One direction's keyed state, built once per key: the HMAC's inner and outer states, or the
// AEAD's key. Immutable and safe to share between threads.
class DatagramCipher {
  public:
    DatagramCipher(std::int64_t securityVersion, const Platform::SymmetricKey& key)
        : securityVersion_(securityVersion >= 2 ? 2 : 1) {
        if (securityVersion_ >= 2) {
            aead_ = std::make_unique<Platform::ChaCha20Poly1305>(key);
        } else {
            mac_ = std::make_unique<Platform::HMACSHA256>(key);
        }
    }

    static DatagramCipher audio(const DatagramKeys& keys) {
        return DatagramCipher(keys.securityVersion, keys.audio);
    }
    static DatagramCipher subscribe(const DatagramKeys& keys) {
        return DatagramCipher(keys.securityVersion, keys.subscribe);
    }

    std::int64_t securityVersion() const { return securityVersion_; }
    const Platform::HMACSHA256* mac() const { return mac_.get(); }          // version 1
    const Platform::ChaCha20Poly1305* aead() const { return aead_.get(); }  // version 2

  private:
    std::int64_t securityVersion_;
    std::unique_ptr<Platform::HMACSHA256> mac_;
    std::unique_ptr<Platform::ChaCha20Poly1305> aead_;
};

}  // namespace Monitor
