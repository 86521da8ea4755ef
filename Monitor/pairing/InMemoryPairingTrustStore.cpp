#include "Monitor/pairing/PairingTrustStore.h"

namespace Monitor {

std::optional<Platform::SymmetricKey> InMemoryPairingTrustStore::longTermKey(
    std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = keys_.find(peerDeviceID);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

bool InMemoryPairingTrustStore::save(const Platform::SymmetricKey& key,
                                     std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.insert_or_assign(std::string(peerDeviceID), key);
    return true;
}

void InMemoryPairingTrustStore::remove(std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = keys_.find(peerDeviceID); found != keys_.end()) keys_.erase(found);
}

}  // namespace Monitor
