#include "Monitor/pairing/PairingTrustStore.h"

namespace Monitor {

std::optional<Platform::SymmetricKey> InMemoryPairingTrustStore::longTermKey(
    std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(peerDeviceID);
    if (found == entries_.end()) return std::nullopt;
    return found->second.key;
}

std::int64_t InMemoryPairingTrustStore::securityVersion(std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(peerDeviceID);
    return found == entries_.end() ? 1 : found->second.securityVersion;
}

bool InMemoryPairingTrustStore::save(const Platform::SymmetricKey& key,
                                     std::string_view peerDeviceID, std::int64_t securityVersion) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.insert_or_assign(std::string(peerDeviceID), Entry{key, securityVersion});
    return true;
}

void InMemoryPairingTrustStore::remove(std::string_view peerDeviceID) {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = entries_.find(peerDeviceID); found != entries_.end())
        entries_.erase(found);
}

}  // namespace Monitor
