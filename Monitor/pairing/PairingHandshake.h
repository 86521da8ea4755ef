#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "Monitor/control/ControlRecords.h"
#include "Monitor/pairing/SecureSession.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/crypto/X25519.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// The fixed texts each derivation uses as HKDF info. Both ends of a connection must use the
// same three: they are part of the protocol and pinned by golden vectors.
namespace PairingLabels {
inline constexpr std::string_view verification = "kaldro.monitor.verify.v1";  // 24 bytes
inline constexpr std::string_view longTerm = "kaldro.monitor.longterm.v1";    // 26 bytes
inline constexpr std::string_view session = "kaldro.monitor.session.v1";      // 25 bytes
static_assert(verification.size() == 24 && longTerm.size() == 26 && session.size() == 25);
}  // namespace PairingLabels

enum class PairingError { invalidPeerPublicKey, keyAgreementFailed };

// What one connection agreed: the two device IDs, both ephemeral public keys and the X25519
// shared secret, and everything derived from them. Immutable.
class PairingSession {
  public:
    PairingSession(std::string localDeviceID, std::string peerDeviceID, std::string peerDeviceName,
                   Platform::Bytes localEphemeralPublicKey, Platform::Bytes peerEphemeralPublicKey,
                   Platform::SharedSecret sharedSecret);

    const std::string& localDeviceID() const { return localDeviceID_; }
    const std::string& peerDeviceID() const { return peerDeviceID_; }
    const std::string& peerDeviceName() const { return peerDeviceName_; }
    const Platform::Bytes& localEphemeralPublicKey() const { return localEphemeralPublicKey_; }
    const Platform::Bytes& peerEphemeralPublicKey() const { return peerEphemeralPublicKey_; }
    // For the security version 2 derivations, which start from the same agreement.
    const Platform::SharedSecret& sharedSecret() const { return sharedSecret_; }

    // UTF-8 of "A|B", A and B the two device IDs in Unicode scalar order of their NFC forms.
    Platform::Bytes devicePairSalt() const;
    // ID₁ ‖ key₁ ‖ ID₂ ‖ key₂, side 1 being the one with the smaller device ID.
    Platform::Bytes keyTranscript() const;

    // Six decimal digits that both users compare.
    std::string verificationCode() const;
    // The key stored per peer device; the same on both sides.
    Platform::SymmetricKey longTermKey() const;
    // 16 bytes that show possession of `longTermKey` for this connection.
    Platform::Bytes resumeProof(const Platform::SymmetricKey& longTermKey) const;
    // Constant time; any length other than 16 fails.
    [[nodiscard]] bool verifyResumeProof(Platform::ByteView proof,
                                         const Platform::SymmetricKey& longTermKey) const;
    // The connection's key for the audio datagrams; new for every connection.
    Platform::SymmetricKey sessionKey(const Platform::SymmetricKey& longTermKey) const;

  private:
    bool localSortsFirst() const;

    std::string localDeviceID_;
    std::string peerDeviceID_;
    std::string peerDeviceName_;
    Platform::Bytes localEphemeralPublicKey_;
    Platform::Bytes peerEphemeralPublicKey_;
    Platform::SharedSecret sharedSecret_;
};

// One connection's side of the pairing: its identity, a fresh ephemeral X25519 key and the
// highest security version it speaks (1: only what every phone speaks).
class PairingHandshake {
  public:
    PairingHandshake(std::string localDeviceID, std::string localDeviceName,
                     std::string localPlatform,
                     std::int64_t securityVersion = currentSecurityVersion);
    PairingHandshake(std::string localDeviceID, std::string localDeviceName,
                     std::string localPlatform, Platform::X25519PrivateKey ephemeralKey,
                     std::int64_t securityVersion = currentSecurityVersion);

    const std::string& localDeviceID() const { return localDeviceID_; }
    const std::string& localDeviceName() const { return localDeviceName_; }
    const std::string& localPlatform() const { return localPlatform_; }
    std::int64_t securityVersion() const { return securityVersion_; }

    PairingOffer offer() const;
    tl::expected<PairingSession, PairingError> received(const PairingOffer& offer) const;

  private:
    std::string localDeviceID_;
    std::string localDeviceName_;
    std::string localPlatform_;
    Platform::X25519PrivateKey localEphemeralKey_;
    std::int64_t securityVersion_;
};

}  // namespace Monitor
