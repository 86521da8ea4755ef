#include "Monitor/pairing/KeychainPairingTrustStore.h"

#include <openssl/crypto.h>

#include "KaldroBuildSettings.h"

namespace Monitor {

using Platform::Keychain;

std::string KeychainPairingTrustStore::defaultService() {
    return std::string(Kaldro::BuildSettings::identifierPrefix) + ".kaldro.monitor.trusted-iphones";
}

KeychainPairingTrustStore::KeychainPairingTrustStore(std::string service, Keychain keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

Keychain::Query KeychainPairingTrustStore::baseQuery(std::string_view peerDeviceID) const {
    Keychain::Query query;
    query.itemClass = Keychain::ItemClass::genericPassword;
    query.service = service_;
    query.account = std::string(peerDeviceID);
    query.synchronizable = false;
    return query;
}

std::optional<Platform::SymmetricKey> KeychainPairingTrustStore::longTermKey(
    std::string_view peerDeviceID) {
    auto query = baseQuery(peerDeviceID);
    query.returnData = true;
    query.matchLimit = Keychain::MatchLimit::one;
    std::optional<Platform::Bytes> data;
    const auto status = keychain_.copyMatching(query, &data);
    std::optional<Platform::SymmetricKey> key;
    if (status == Keychain::errSecSuccess && data) key = Platform::SymmetricKey::fromBytes(*data);
    if (data && !data->empty()) OPENSSL_cleanse(data->data(), data->size());
    return key;
}

bool KeychainPairingTrustStore::save(const Platform::SymmetricKey& key,
                                     std::string_view peerDeviceID) {
    const auto bytes = key.bytes();
    Keychain::Attributes changes;
    changes.valueData = Platform::Bytes(bytes.begin(), bytes.end());
    const auto updated = keychain_.update(baseQuery(peerDeviceID), changes);
    bool saved;
    if (updated == Keychain::errSecItemNotFound) {
        changes.accessible = Keychain::Accessibility::afterFirstUnlockThisDeviceOnly;
        changes.label = itemLabel;
        const auto added = keychain_.add(baseQuery(peerDeviceID), changes);
        // Another save for the same device added the item in between: update that one.
        saved = added == Keychain::errSecSuccess ||
                (added == Keychain::errSecDuplicateItem &&
                 keychain_.update(baseQuery(peerDeviceID), {changes.valueData, {}, {}}) ==
                     Keychain::errSecSuccess);
    } else {
        saved = updated == Keychain::errSecSuccess;
    }
    OPENSSL_cleanse(changes.valueData->data(), changes.valueData->size());
    return saved;
}

void KeychainPairingTrustStore::remove(std::string_view peerDeviceID) {
    (void)keychain_.deleteItems(baseQuery(peerDeviceID));  // a missing item is no error
}

}  // namespace Monitor
