#include "Monitor/pairing/PairingCoordinator.h"

#include "Platform/crypto/ConstantTime.h"
#include "Platform/crypto/SecureRandom.h"
#include "Platform/foundation/UnicodeOrder.h"

namespace Monitor {

namespace {

bool isPairingMessage(ControlMessage::Kind kind) {
    using Kind = ControlMessage::Kind;
    return kind == Kind::pairingOffer || kind == Kind::pairingProof ||
           kind == Kind::pairingDecision || kind == Kind::pairingProofUnavailable ||
           kind == Kind::pairingCommitment || kind == Kind::pairingNonce;
}

Platform::Bytes freshNonce() {
    Platform::Bytes nonce(SecureSession::nonceSize);
    Platform::secureRandomBytes(nonce);
    return nonce;
}

}  // namespace

std::string PairingCoordinator::Failure::description() const {
    switch (kind) {
        case Case::unexpectedMessage:
            return "unexpectedMessage(\"" + text + "\")";
        case Case::invalidPeerKey:
            return "invalidPeerKey";
        case Case::connectedToSelf:
            return "connectedToSelf";
        case Case::downgrade:
            return "downgrade";
        case Case::legacyPairingRefused:
            return "legacyPairingRefused";
        case Case::commitmentMismatch:
            return "commitmentMismatch";
        case Case::proofRefused:
            return "proofRefused";
        case Case::busy:
            return "busy";
    }
    return {};
}

PairingCoordinator::PairingCoordinator(Role role, PairingHandshake handshake,
                                       std::shared_ptr<PairingTrustStore> trustStore,
                                       Options options)
    : role_(role),
      state_{State::ExchangingOffers{}},
      handshake_(std::move(handshake)),
      trustStore_(std::move(trustStore)),
      options_(options) {}

std::vector<ControlMessage> PairingCoordinator::openingMessages() const {
    // The host's offer answers the guest's (see receiveOffer).
    if (role_ == Role::host) return {};
    return {ControlMessage{handshake_.offer()}};
}

PairingCoordinator::Reception PairingCoordinator::receive(const ControlMessage& message) {
    const auto type = std::string(message.typeName());
    return std::visit(
        [&](const auto& state) -> Reception {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, State::ExchangingOffers>) {
                if (const auto* offer = std::get_if<PairingOffer>(&message.payload))
                    return receiveOffer(*offer);
                failUnexpected(type);
            } else if constexpr (std::is_same_v<S, State::ExchangingProofs>) {
                return receiveProofs(message);
            } else if constexpr (std::is_same_v<S, State::ExchangingNonces>) {
                return receiveNonces(message);
            } else if constexpr (std::is_same_v<S, State::AwaitingConfirmation>) {
                const auto* decision =
                    std::get_if<ControlMessage::PairingDecision>(&message.payload);
                if (decision != nullptr && role_ == Role::guest) {
                    receiveDecision(decision->accepted);
                } else {
                    failUnexpected(type);
                }
            } else if constexpr (std::is_same_v<S, State::Trusted>) {
                if (isPairingMessage(message.kind())) {
                    failUnexpected("pairing after trust");
                } else {
                    return Reception{{}, message};
                }
            } else {  // rejected or failed
                failUnexpected(type);
            }
            return Reception{};
        },
        state_.value);
}

PairingCoordinator::Reception PairingCoordinator::receiveOffer(const PairingOffer& offer) {
    const bool valid = !offer.deviceID.empty() && offer.deviceID.size() <= maxDeviceIDBytes &&
                       offer.deviceName.size() <= maxDeviceNameBytes &&
                       offer.platform.size() <= maxPlatformBytes &&
                       offer.ephemeralPublicKey.size() == Platform::X25519PublicKey::byteCount;
    if (!valid) {
        failUnexpected("bad offer");
        return {};
    }
    // Canonically equivalent IDs are the same ID: the derivations could not order them.
    if (Platform::compareUnicodeScalars(offer.deviceID, handshake_.localDeviceID()) == 0) {
        fail({Failure::Case::connectedToSelf, {}});
        return {};
    }
    auto session = handshake_.received(offer);
    if (!session) {
        fail({Failure::Case::invalidPeerKey, {}});
        return {};
    }
    securityVersion_ = handshake_.securityVersion() >= 2 && offer.securityVersion >= 2
                           ? currentSecurityVersion
                           : 1;
    // A peer that spoke version 2 here is never heard in version 1 again: an offer without it
    // is someone stripping it on the way.
    if (securityVersion_ < 2 && trustStore_->securityVersion(offer.deviceID) >= 2) {
        fail({Failure::Case::downgrade, {}});
        return {};
    }
    session_ = std::move(*session);
    peer_ = offer;
    if (securityVersion_ >= 2) {
        const auto own = handshake_.offer();
        secure_.emplace(role_ == Role::host ? own : offer, role_ == Role::host ? offer : own,
                        session_->sharedSecret());
    }
    storedKey_ = trustStore_->longTermKey(offer.deviceID);
    if (role_ == Role::host && securityVersion_ < 2 && options_.admitVersion1 &&
        !options_.admitVersion1(offer.deviceID, storedKey_.has_value())) {
        fail({Failure::Case::busy, {}});
        return {};
    }
    state_.value = State::ExchangingProofs{};
    Reception reception;
    if (role_ == Role::host) reception.replies.push_back(ControlMessage{handshake_.offer()});
    // A version 1 host that sent its proof now would hand anyone who knows the phone's ID the
    // very proof that phone must show: echoed back, it would pass. It answers once the guest's
    // own proof has been checked (see heldAnswer); version 2 keeps the same order.
    if (storedKey_ && role_ == Role::host) {
        answerHeld_ = true;
    } else if (storedKey_) {
        reception.replies.push_back(
            ControlMessage{ControlMessage::PairingProof{ownProof(*storedKey_)}});
    } else {
        reception.replies.push_back(ControlMessage{ControlMessage::PairingProofUnavailable{}});
    }
    return reception;
}

Platform::Bytes PairingCoordinator::ownProof(const Platform::SymmetricKey& key) const {
    if (!secure_) return session_->resumeProof(key);
    return role_ == Role::host ? secure_->hostProof(key) : secure_->guestProof(key);
}

bool PairingCoordinator::peerProofPasses(Platform::ByteView proof,
                                         const Platform::SymmetricKey& key) const {
    if (!secure_) return session_->verifyResumeProof(proof, key);
    return Platform::constantTimeEqual(
        proof, role_ == Role::host ? secure_->guestProof(key) : secure_->hostProof(key));
}

std::vector<ControlMessage> PairingCoordinator::heldAnswer(bool guestProven) {
    if (!answerHeld_) return {};
    answerHeld_ = false;
    if (guestProven) return {ControlMessage{ControlMessage::PairingProof{ownProof(*storedKey_)}}};
    return {ControlMessage{ControlMessage::PairingProofUnavailable{}}};
}

PairingCoordinator::Reception PairingCoordinator::receiveProofs(const ControlMessage& message) {
    Reception reception;
    if (!session_) {
        failUnexpected("no session");
        return reception;
    }
    if (std::holds_alternative<ControlMessage::PairingProofUnavailable>(message.payload)) {
        reception.replies = heldAnswer(false);
        for (auto& reply : compareCodes()) reception.replies.push_back(std::move(reply));
    } else if (const auto* proof = std::get_if<ControlMessage::PairingProof>(&message.payload)) {
        receiveProof(*proof);
        if (state_.is<State::Failed>()) return reception;
        reception.replies = heldAnswer(isTrusted());
        if (isTrusted()) {
            forgetPairingSecrets();
        } else {
            for (auto& reply : compareCodes()) reception.replies.push_back(std::move(reply));
        }
    } else {
        failUnexpected(std::string(message.typeName()));
    }
    return reception;
}

void PairingCoordinator::receiveProof(const ControlMessage::PairingProof& proof) {
    if (!storedKey_) return;
    if (peerProofPasses(proof.proof, *storedKey_)) {
        trustResumed();
    } else if (secure_ && role_ == Role::guest) {
        // The host answers only a guest proof that passed: one that fails is not the host's.
        fail({Failure::Case::proofRefused, {}});
    }
}

std::vector<ControlMessage> PairingCoordinator::compareCodes() {
    if (!secure_) {
        if (role_ == Role::guest && handshake_.securityVersion() >= 2 &&
            !options_.allowLegacyPairing) {
            fail({Failure::Case::legacyPairingRefused, {}});
            return {};
        }
        state_.value = State::AwaitingConfirmation{session_->verificationCode()};
        return {};
    }
    state_.value = State::ExchangingNonces{};
    if (role_ == Role::guest) return {};
    hostNonce_ = freshNonce();
    commitment_ = secure_->commitment(hostNonce_);
    return {ControlMessage{ControlMessage::PairingCommitment{commitment_}}};
}

PairingCoordinator::Reception PairingCoordinator::receiveNonces(const ControlMessage& message) {
    const auto* commitment = std::get_if<ControlMessage::PairingCommitment>(&message.payload);
    const auto* nonce = std::get_if<ControlMessage::PairingNonce>(&message.payload);
    if (role_ == Role::guest && commitment != nullptr && commitment_.empty()) {
        commitment_ = commitment->commitment;
        guestNonce_ = freshNonce();
        return Reception{{ControlMessage{ControlMessage::PairingNonce{guestNonce_}}}, {}};
    }
    if (role_ == Role::guest && nonce != nullptr && !commitment_.empty()) {
        if (!secure_->verifyCommitment(commitment_, nonce->nonce)) {
            fail({Failure::Case::commitmentMismatch, {}});
            return {};
        }
        hostNonce_ = nonce->nonce;
        state_.value =
            State::AwaitingConfirmation{secure_->verificationCode(guestNonce_, hostNonce_)};
        return {};
    }
    if (role_ == Role::host && nonce != nullptr) {
        guestNonce_ = nonce->nonce;
        state_.value =
            State::AwaitingConfirmation{secure_->verificationCode(guestNonce_, hostNonce_)};
        return Reception{{ControlMessage{ControlMessage::PairingNonce{hostNonce_}}}, {}};
    }
    failUnexpected(std::string(message.typeName()));
    return {};
}

void PairingCoordinator::trustResumed() {
    if (secure_) {
        connectionKeys_ = secure_->connectionKeys(*storedKey_);
        // Remembered from the first version 2 connection on, so version 1 is refused after.
        if (trustStore_->securityVersion(peer_->deviceID) < securityVersion_)
            keySaveFailed_ = !trustStore_->save(*storedKey_, peer_->deviceID, securityVersion_);
    } else {
        sessionKey_ = session_->sessionKey(*storedKey_);
    }
    state_.value = State::Trusted{true};
}

void PairingCoordinator::receiveDecision(bool accepted) {
    if (!session_ || !peer_) {
        failUnexpected("no session");
    } else if (!accepted) {
        state_.value = State::Rejected{};
    } else {
        trustNewPairing();
    }
}

void PairingCoordinator::trustNewPairing() {
    if (secure_) {
        const auto key = secure_->longTermKey(commitment_, guestNonce_, hostNonce_);
        keySaveFailed_ = !trustStore_->save(key, peer_->deviceID, securityVersion_);
        connectionKeys_ = secure_->connectionKeys(key);
    } else {
        const auto key = session_->longTermKey();
        keySaveFailed_ = !trustStore_->save(key, peer_->deviceID);
        sessionKey_ = session_->sessionKey(key);
    }
    state_.value = State::Trusted{false};
    forgetPairingSecrets();
}

void PairingCoordinator::forgetPairingSecrets() {
    // The connection runs on its derived keys from here; the agreement and the stored key
    // are no longer needed (and wiped as they go).
    session_.reset();
    secure_.reset();
    storedKey_.reset();
    commitment_.clear();
    hostNonce_.clear();
    guestNonce_.clear();
}

std::vector<ControlMessage> PairingCoordinator::confirm(bool accepted) {
    if (role_ != Role::host || !state_.is<State::AwaitingConfirmation>() || !session_ || !peer_)
        return {};
    if (accepted) {
        trustNewPairing();
        return {ControlMessage{ControlMessage::PairingDecision{true}}};
    }
    state_.value = State::Rejected{};
    return {ControlMessage{ControlMessage::PairingDecision{false}}};
}

}  // namespace Monitor
