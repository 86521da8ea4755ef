#pragma once

#include "Monitor/pairing/PairingTrustStore.h"

namespace TestSupport {

// A trust store that holds nothing and refuses every save, as a keychain that cannot be written.
class RefusingTrustStore final : public Monitor::PairingTrustStore {
  public:
    std::optional<Platform::SymmetricKey> longTermKey(std::string_view) override {
        return std::nullopt;
    }
    using PairingTrustStore::save;
    std::int64_t securityVersion(std::string_view) override { return 1; }
    bool save(const Platform::SymmetricKey&, std::string_view, std::int64_t) override {
        return false;
    }
    void remove(std::string_view) override {}
};

}  // namespace TestSupport
