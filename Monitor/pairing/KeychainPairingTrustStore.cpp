#include "Monitor/pairing/KeychainPairingTrustStore.h"

#include <openssl/crypto.h>

#include <algorithm>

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

KeychainPairingTrustStore::Item KeychainPairingTrustStore::read(std::string_view peerDeviceID) {
    auto query = baseQuery(peerDeviceID);
    query.returnData = true;
    query.matchLimit = Keychain::MatchLimit::one;
    std::optional<Platform::Bytes> data;
    const auto status = keychain_.copyMatching(query, &data);
    Item item;
    constexpr auto keySize = Platform::SymmetricKey::byteCount;
    if (status == Keychain::errSecSuccess && data) {
        if (data->size() == keySize + 1 && (*data)[keySize] > 1) {
            item.key = Platform::SymmetricKey::fromBytes(Platform::ByteView(data->data(), keySize));
            item.securityVersion = (*data)[keySize];
        } else {
            item.key = Platform::SymmetricKey::fromBytes(*data);
        }
    }
    if (data && !data->empty()) OPENSSL_cleanse(data->data(), data->size());
    return item;
}

std::optional<Platform::SymmetricKey> KeychainPairingTrustStore::longTermKey(
    std::string_view peerDeviceID) {
    return read(peerDeviceID).key;
}

std::int64_t KeychainPairingTrustStore::securityVersion(std::string_view peerDeviceID) {
    const auto item = read(peerDeviceID);
    return item.key ? item.securityVersion : 1;
}

bool KeychainPairingTrustStore::save(const Platform::SymmetricKey& key,
                                     std::string_view peerDeviceID, std::int64_t securityVersion) {
    const auto bytes = key.bytes();
    Keychain::Attributes changes;
    changes.valueData = Platform::Bytes(bytes.begin(), bytes.end());
    if (securityVersion > 1)
        changes.valueData->push_back(
            static_cast<std::uint8_t>(std::min<std::int64_t>(securityVersion, 255)));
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
