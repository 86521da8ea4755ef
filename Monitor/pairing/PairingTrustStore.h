#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/crypto/SymmetricKey.h"

namespace Monitor {

// One long-term key per peer device ID. Safe to call from several queues at once.
class PairingTrustStore {
  public:
    virtual ~PairingTrustStore() = default;

    virtual std::optional<Platform::SymmetricKey> longTermKey(std::string_view peerDeviceID) = 0;
    // True if the key is stored (replacing any earlier one).
    [[nodiscard]] virtual bool save(const Platform::SymmetricKey& key,
                                    std::string_view peerDeviceID) = 0;
    virtual void remove(std::string_view peerDeviceID) = 0;
};

// Keys in memory only: tests, previews, a host that must not persist.
class InMemoryPairingTrustStore final : public PairingTrustStore {
  public:
    std::optional<Platform::SymmetricKey> longTermKey(std::string_view peerDeviceID) override;
    [[nodiscard]] bool save(const Platform::SymmetricKey& key,
                            std::string_view peerDeviceID) override;
    void remove(std::string_view peerDeviceID) override;

  private:
    std::mutex lock_;
    std::map<std::string, Platform::SymmetricKey, std::less<>> keys_;  // guarded by lock_
};

}  // namespace Monitor
