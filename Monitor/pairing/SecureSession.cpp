#include "Monitor/pairing/SecureSession.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "Platform/crypto/ConstantTime.h"
#include "Platform/crypto/HKDF.h"

namespace Monitor {

namespace {

void append(Platform::Bytes& out, Platform::ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendSized(Platform::Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    append(out, Platform::asBytes(text));
}

void appendOffer(Platform::Bytes& out, const PairingOffer& offer) {
    appendSized(out, offer.deviceID);
    appendSized(out, offer.deviceName);
    appendSized(out, offer.platform);
    append(out, offer.ephemeralPublicKey);
    out.push_back(
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(offer.securityVersion, 0, 255)));
}

// Secret input kept in one wiped buffer while a derivation reads it.
template <std::size_t N>
struct Scratch {
    std::array<std::uint8_t, N> bytes{};
    ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Platform::Bytes secureTranscript(const PairingOffer& hostOffer, const PairingOffer& guestOffer) {
    Platform::Bytes transcript;
    append(transcript, Platform::asBytes(SecureLabels::transcript));
    appendOffer(transcript, hostOffer);
    appendOffer(transcript, guestOffer);
    return transcript;
}

SecureSession::SecureSession(const PairingOffer& hostOffer, const PairingOffer& guestOffer,
                             const Platform::SharedSecret& sharedSecret)
    : transcriptHash_(Platform::sha256(secureTranscript(hostOffer, guestOffer))),
      sharedSecret_(sharedSecret) {}

Platform::Bytes SecureSession::commitment(Platform::ByteView hostNonce) const {
    Platform::Bytes message;
    append(message, Platform::asBytes(SecureLabels::commitment));
    append(message, transcriptHash_);
    const auto code = Platform::hmacSHA256(hostNonce, message);
    return Platform::Bytes(code.begin(), code.end());
}

bool SecureSession::verifyCommitment(Platform::ByteView commitment,
                                     Platform::ByteView hostNonce) const {
    return hostNonce.size() == nonceSize &&
           Platform::constantTimeEqual(commitment, this->commitment(hostNonce));
}

std::string SecureSession::verificationCode(Platform::ByteView guestNonce,
                                            Platform::ByteView hostNonce) const {
    Platform::Bytes nonces;
    append(nonces, guestNonce);
    append(nonces, hostNonce);
    const auto okm = Platform::hkdfSHA256(nonces, transcriptHash_,
                                          Platform::asBytes(SecureLabels::verification), 4);
    const std::uint32_t value = std::uint32_t{okm[0]} << 24 | std::uint32_t{okm[1]} << 16 |
                                std::uint32_t{okm[2]} << 8 | std::uint32_t{okm[3]};
    char code[7];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
    return code;
}

Platform::SymmetricKey SecureSession::longTermKey(Platform::ByteView commitment,
                                                  Platform::ByteView guestNonce,
                                                  Platform::ByteView hostNonce) const {
    Platform::Bytes pairing;
    append(pairing, transcriptHash_);
    append(pairing, commitment);
    append(pairing, guestNonce);
    append(pairing, hostNonce);
    const auto salt = Platform::sha256(pairing);
    return Platform::hkdfSHA256Key(sharedSecret_.bytes(), salt,
                                   Platform::asBytes(SecureLabels::longTerm));
}

Platform::Bytes SecureSession::derive(const Platform::SymmetricKey& longTermKey,
                                      std::string_view label, std::size_t length) const {
    // The stored key and this connection's fresh secret: a proof or key of one connection says
    // nothing of another's, even to someone who later learns the stored key.
    Scratch<64> input;
    std::copy(longTermKey.bytes().begin(), longTermKey.bytes().end(), input.bytes.begin());
    std::copy(sharedSecret_.bytes().begin(), sharedSecret_.bytes().end(), input.bytes.begin() + 32);
    return Platform::hkdfSHA256(input.bytes, transcriptHash_, Platform::asBytes(label), length);
}

Platform::Bytes SecureSession::hostProof(const Platform::SymmetricKey& longTermKey) const {
    return derive(longTermKey, SecureLabels::hostProof, proofSize);
}

Platform::Bytes SecureSession::guestProof(const Platform::SymmetricKey& longTermKey) const {
    return derive(longTermKey, SecureLabels::guestProof, proofSize);
}

ConnectionKeys SecureSession::connectionKeys(const Platform::SymmetricKey& longTermKey) const {
    auto key = [&](std::string_view label) {
        auto bytes = derive(longTermKey, label, Platform::SymmetricKey::byteCount);
        auto made = *Platform::SymmetricKey::fromBytes(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return made;
    };
    auto record = [&](std::string_view keyLabel, std::string_view ivLabel) {
        RecordKey made{key(keyLabel), {}};
        const auto iv = derive(longTermKey, ivLabel, made.iv.size());
        std::copy(iv.begin(), iv.end(), made.iv.begin());
        return made;
    };
    return ConnectionKeys{key(SecureLabels::audio), key(SecureLabels::subscribe),
                          record(SecureLabels::hostControl, SecureLabels::hostControlIV),
                          record(SecureLabels::guestControl, SecureLabels::guestControlIV)};
}

}  // namespace Monitor
