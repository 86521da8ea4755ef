#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Monitor/control/ControlRecords.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/crypto/X25519.h"
#include "Platform/foundation/Bytes.h"

namespace Monitor {

// The fixed texts of security version 2's derivations. Part of the protocol, pinned by golden
// vectors; none is a version 1 label, so no value of one version can stand for the other's.
namespace SecureLabels {
inline constexpr std::string_view transcript = "kaldro.monitor.transcript.v2";
inline constexpr std::string_view commitment = "kaldro.monitor.commit.v2";
inline constexpr std::string_view verification = "kaldro.monitor.verify.v2";
inline constexpr std::string_view longTerm = "kaldro.monitor.longterm.v2";
inline constexpr std::string_view hostProof = "kaldro.monitor.v2 host proof";
inline constexpr std::string_view guestProof = "kaldro.monitor.v2 guest proof";
inline constexpr std::string_view audio = "kaldro.monitor.v2 audio";
inline constexpr std::string_view subscribe = "kaldro.monitor.v2 subscribe";
inline constexpr std::string_view hostControl = "kaldro.monitor.v2 host control";
inline constexpr std::string_view guestControl = "kaldro.monitor.v2 guest control";
inline constexpr std::string_view hostControlIV = "kaldro.monitor.v2 host control iv";
inline constexpr std::string_view guestControlIV = "kaldro.monitor.v2 guest control iv";
}  // namespace SecureLabels

inline constexpr std::int64_t currentSecurityVersion = 2;

// The key and nonce base one direction of the control connection seals its records with.
struct RecordKey {
    Platform::SymmetricKey key;
    std::array<std::uint8_t, 12> iv{};
};

// What one version 2 connection runs on after trust, one key per direction and use.
struct ConnectionKeys {
    Platform::SymmetricKey audio;      // host → guest audio datagrams
    Platform::SymmetricKey subscribe;  // guest → host subscribe datagrams
    RecordKey hostControl;             // host → guest control records
    RecordKey guestControl;            // guest → host control records
};

// Security version 2 over one connection's two offers and X25519 secret, the host's offer
// first whichever side computes it. The transcript hash covers both offers whole (IDs, names,
// platforms, keys and versions), so every value below is bound to this connection and to who
// sent what.
//
// A new pairing is numeric comparison with a commitment, as in Bluetooth Secure Simple
// Pairing: the host commits to its nonce once both keys are known, the guest reveals its nonce,
// then the host reveals its own, and the code comes from the transcript and both nonces.
// Resumption proofs are derived from the stored key and this connection's secret with a label
// per role, so neither side's proof is ever the other's.
class SecureSession {
  public:
    static constexpr std::size_t nonceSize = 32;
    static constexpr std::size_t proofSize = 16;

    SecureSession(const PairingOffer& hostOffer, const PairingOffer& guestOffer,
                  const Platform::SharedSecret& sharedSecret);

    const Platform::HMACSHA256Code& transcriptHash() const { return transcriptHash_; }

    // HMAC-SHA256 keyed by the host's nonce over the label and the transcript hash.
    Platform::Bytes commitment(Platform::ByteView hostNonce) const;
    // Constant time.
    [[nodiscard]] bool verifyCommitment(Platform::ByteView commitment,
                                        Platform::ByteView hostNonce) const;
    // Six decimal digits from both nonces and the transcript.
    std::string verificationCode(Platform::ByteView guestNonce, Platform::ByteView hostNonce) const;
    // The key stored for the peer after an accepted pairing.
    Platform::SymmetricKey longTermKey(Platform::ByteView commitment, Platform::ByteView guestNonce,
                                       Platform::ByteView hostNonce) const;

    Platform::Bytes hostProof(const Platform::SymmetricKey& longTermKey) const;
    Platform::Bytes guestProof(const Platform::SymmetricKey& longTermKey) const;
    ConnectionKeys connectionKeys(const Platform::SymmetricKey& longTermKey) const;

  private:
    Platform::Bytes derive(const Platform::SymmetricKey& longTermKey, std::string_view label,
                           std::size_t length) const;

    Platform::HMACSHA256Code transcriptHash_;
    Platform::SharedSecret sharedSecret_;
};

// The transcript hash's input: the label, then for the host's offer and then the guest's, each
// string with a 2-byte big-endian length, the 32-byte key and the version as one byte.
Platform::Bytes secureTranscript(const PairingOffer& hostOffer, const PairingOffer& guestOffer);

}  // namespace Monitor
