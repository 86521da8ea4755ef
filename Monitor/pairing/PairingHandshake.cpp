#include "Monitor/pairing/PairingHandshake.h"

#include <cstdio>

#include "Platform/crypto/ConstantTime.h"
#include "Platform/crypto/HKDF.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/foundation/UnicodeOrder.h"

namespace Monitor {

namespace {

constexpr std::size_t proofLength = 16;

void append(Platform::Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void append(Platform::Bytes& out, const Platform::Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

PairingSession::PairingSession(std::string localDeviceID, std::string peerDeviceID,
                               std::string peerDeviceName, Platform::Bytes localEphemeralPublicKey,
                               Platform::Bytes peerEphemeralPublicKey,
                               Platform::SharedSecret sharedSecret)
    : localDeviceID_(std::move(localDeviceID)),
      peerDeviceID_(std::move(peerDeviceID)),
      peerDeviceName_(std::move(peerDeviceName)),
      localEphemeralPublicKey_(std::move(localEphemeralPublicKey)),
      peerEphemeralPublicKey_(std::move(peerEphemeralPublicKey)),
      sharedSecret_(std::move(sharedSecret)) {}

bool PairingSession::localSortsFirst() const {
    return Platform::compareUnicodeScalars(localDeviceID_, peerDeviceID_) < 0;
}

Platform::Bytes PairingSession::devicePairSalt() const {
    const bool localFirst = localSortsFirst();
    Platform::Bytes salt;
    append(salt, localFirst ? localDeviceID_ : peerDeviceID_);
    append(salt, "|");
    append(salt, localFirst ? peerDeviceID_ : localDeviceID_);
    return salt;
}

Platform::Bytes PairingSession::keyTranscript() const {
    const bool localFirst = localSortsFirst();
    Platform::Bytes transcript;
    append(transcript, localFirst ? localDeviceID_ : peerDeviceID_);
    append(transcript, localFirst ? localEphemeralPublicKey_ : peerEphemeralPublicKey_);
    append(transcript, localFirst ? peerDeviceID_ : localDeviceID_);
    append(transcript, localFirst ? peerEphemeralPublicKey_ : localEphemeralPublicKey_);
    return transcript;
}

std::string PairingSession::verificationCode() const {
    const auto okm = Platform::hkdfSHA256(sharedSecret_.bytes(), devicePairSalt(),
                                          Platform::asBytes(PairingLabels::verification), 4);
    const std::uint32_t value = std::uint32_t{okm[0]} << 24 | std::uint32_t{okm[1]} << 16 |
                                std::uint32_t{okm[2]} << 8 | std::uint32_t{okm[3]};
    char code[7];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
    return code;
}

Platform::SymmetricKey PairingSession::longTermKey() const {
    return Platform::hkdfSHA256Key(sharedSecret_.bytes(), devicePairSalt(),
                                   Platform::asBytes(PairingLabels::longTerm));
}

Platform::Bytes PairingSession::resumeProof(const Platform::SymmetricKey& longTermKey) const {
    const auto code = Platform::hmacSHA256(longTermKey.bytes(), keyTranscript());
    return Platform::Bytes(code.begin(), code.begin() + proofLength);
}

bool PairingSession::verifyResumeProof(Platform::ByteView proof,
                                       const Platform::SymmetricKey& longTermKey) const {
    return Platform::constantTimeEqual(proof, resumeProof(longTermKey));
}

Platform::SymmetricKey PairingSession::sessionKey(const Platform::SymmetricKey& longTermKey) const {
    return Platform::hkdfSHA256Key(longTermKey.bytes(), keyTranscript(),
                                   Platform::asBytes(PairingLabels::session));
}

PairingHandshake::PairingHandshake(std::string localDeviceID, std::string localDeviceName,
                                   std::string localPlatform, std::int64_t securityVersion)
    : PairingHandshake(std::move(localDeviceID), std::move(localDeviceName),
                       std::move(localPlatform), Platform::X25519PrivateKey::generate(),
                       securityVersion) {}

PairingHandshake::PairingHandshake(std::string localDeviceID, std::string localDeviceName,
                                   std::string localPlatform,
                                   Platform::X25519PrivateKey ephemeralKey,
                                   std::int64_t securityVersion)
    : localDeviceID_(std::move(localDeviceID)),
      localDeviceName_(std::move(localDeviceName)),
      localPlatform_(std::move(localPlatform)),
      localEphemeralKey_(std::move(ephemeralKey)),
      securityVersion_(securityVersion) {}

PairingOffer PairingHandshake::offer() const {
    const auto publicKey = localEphemeralKey_.publicKey();
    const auto& raw = publicKey.rawRepresentation();
    return PairingOffer{localDeviceID_, localDeviceName_, localPlatform_,
                        Platform::Bytes(raw.begin(), raw.end()), securityVersion_};
}

tl::expected<PairingSession, PairingError> PairingHandshake::received(
    const PairingOffer& offer) const {
    const auto peerKey = Platform::X25519PublicKey::fromRawRepresentation(offer.ephemeralPublicKey);
    if (!peerKey) return tl::unexpected(PairingError::invalidPeerPublicKey);
    auto secret = localEphemeralKey_.sharedSecretFromKeyAgreement(*peerKey);
    if (!secret) return tl::unexpected(PairingError::keyAgreementFailed);
    const auto publicKey = localEphemeralKey_.publicKey();
    const auto& own = publicKey.rawRepresentation();
    return PairingSession(localDeviceID_, offer.deviceID, offer.deviceName,
                          Platform::Bytes(own.begin(), own.end()), offer.ephemeralPublicKey,
                          std::move(*secret));
}

}  // namespace Monitor
