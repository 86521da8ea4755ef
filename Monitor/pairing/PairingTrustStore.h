#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/crypto/SymmetricKey.h"

namespace Monitor {

// One long-term key per peer device ID, with the highest security version that peer has
// spoken here: a peer once met in version 2 is never again accepted in version 1. Safe to call
// from several queues at once.
class PairingTrustStore {
  public:
    virtual ~PairingTrustStore() = default;

    virtual std::optional<Platform::SymmetricKey> longTermKey(std::string_view peerDeviceID) = 0;
    // 1 for a peer stored without a higher version, and for one not stored at all.
    virtual std::int64_t securityVersion(std::string_view peerDeviceID) = 0;
    // True if the key and version are stored (replacing any earlier ones).
    [[nodiscard]] virtual bool save(const Platform::SymmetricKey& key,
                                    std::string_view peerDeviceID,
                                    std::int64_t securityVersion) = 0;
    [[nodiscard]] bool save(const Platform::SymmetricKey& key, std::string_view peerDeviceID) {
        return save(key, peerDeviceID, 1);
    }
    virtual void remove(std::string_view peerDeviceID) = 0;
};

// Keys in memory only: tests, previews, a host that must not persist.
class InMemoryPairingTrustStore final : public PairingTrustStore {
  public:
    using PairingTrustStore::save;
    std::optional<Platform::SymmetricKey> longTermKey(std::string_view peerDeviceID) override;
    std::int64_t securityVersion(std::string_view peerDeviceID) override;
    [[nodiscard]] bool save(const Platform::SymmetricKey& key, std::string_view peerDeviceID,
                            std::int64_t securityVersion) override;
    void remove(std::string_view peerDeviceID) override;

  private:
    struct Entry {
        Platform::SymmetricKey key;
        std::int64_t securityVersion;
    };
    std::mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_
};

}  // namespace Monitor
