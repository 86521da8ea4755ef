#pragma once

#include <string>

#include "Monitor/pairing/PairingTrustStore.h"
#include "Platform/keychain/Keychain.h"

namespace Monitor {

// Long-term keys as keychain items: one generic password per peer device, account = device
// ID, under one service, never synchronised, readable after first unlock on this device only.
// The item holds the 32 key bytes, followed by the security version as one byte when it is
// above 1 (an item stored before versions existed reads as version 1). Keeps no state of its
// own; the keychain is safe to use from any thread.
class KeychainPairingTrustStore final : public PairingTrustStore {
  public:
    static constexpr const char* itemLabel = "KALDRO Monitor";

    // The plug-in's service: the identifier prefix + ".kaldro.monitor.trusted-iphones".
    static std::string defaultService();

    explicit KeychainPairingTrustStore(std::string service = defaultService(),
                                       Platform::Keychain keychain = Platform::Keychain());

    using PairingTrustStore::save;
    std::optional<Platform::SymmetricKey> longTermKey(std::string_view peerDeviceID) override;
    std::int64_t securityVersion(std::string_view peerDeviceID) override;
    [[nodiscard]] bool save(const Platform::SymmetricKey& key, std::string_view peerDeviceID,
                            std::int64_t securityVersion) override;
    void remove(std::string_view peerDeviceID) override;

    const std::string& service() const { return service_; }

  private:
    Platform::Keychain::Query baseQuery(std::string_view peerDeviceID) const;
    struct Item {
        std::optional<Platform::SymmetricKey> key;
        std::int64_t securityVersion = 1;
    };
    Item read(std::string_view peerDeviceID);

    std::string service_;
    Platform::Keychain keychain_;
};

}  // namespace Monitor
