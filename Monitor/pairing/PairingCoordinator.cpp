#include "Monitor/pairing/PairingCoordinator.h"

#include "Platform/foundation/UnicodeOrder.h"

namespace Monitor {

namespace {

bool isPairingMessage(ControlMessage::Kind kind) {
    using Kind = ControlMessage::Kind;
    return kind == Kind::pairingOffer || kind == Kind::pairingProof ||
           kind == Kind::pairingDecision || kind == Kind::pairingProofUnavailable;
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
    }
    return {};
}

PairingCoordinator::PairingCoordinator(Role role, PairingHandshake handshake,
                                       std::shared_ptr<PairingTrustStore> trustStore)
    : role_(role),
      state_{State::ExchangingOffers{}},
      handshake_(std::move(handshake)),
      trustStore_(std::move(trustStore)) {}

std::vector<ControlMessage> PairingCoordinator::openingMessages() const {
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
                if (std::holds_alternative<ControlMessage::PairingProofUnavailable>(
                        message.payload)) {
                    if (!session_) {
                        failUnexpected("no session");
                    } else {
                        state_.value = State::AwaitingConfirmation{session_->verificationCode()};
                        return heldAnswer(false);
                    }
                } else if (const auto* proof =
                               std::get_if<ControlMessage::PairingProof>(&message.payload)) {
                    receiveProof(*proof);
                    if (!state_.is<State::Failed>()) return heldAnswer(isTrusted());
                } else {
                    failUnexpected(type);
                }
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
    session_ = std::move(*session);
    peer_ = offer;
    storedKey_ = trustStore_->longTermKey(offer.deviceID);
    state_.value = State::ExchangingProofs{};
    // A host that sent its proof now would hand anyone who knows the phone's ID the very
    // proof that phone must show: echoed back, it would pass. It answers once the guest's
    // own proof has been checked (see heldAnswer).
    if (storedKey_ && role_ == Role::host) {
        answerHeld_ = true;
        return {};
    }
    if (storedKey_)
        return Reception{
            {ControlMessage{ControlMessage::PairingProof{session_->resumeProof(*storedKey_)}}}, {}};
    return Reception{{ControlMessage{ControlMessage::PairingProofUnavailable{}}}, {}};
}

PairingCoordinator::Reception PairingCoordinator::heldAnswer(bool guestProven) {
    if (!answerHeld_) return {};
    answerHeld_ = false;
    if (guestProven)
        return Reception{
            {ControlMessage{ControlMessage::PairingProof{session_->resumeProof(*storedKey_)}}}, {}};
    return Reception{{ControlMessage{ControlMessage::PairingProofUnavailable{}}}, {}};
}

void PairingCoordinator::receiveProof(const ControlMessage::PairingProof& proof) {
    if (!session_) {
        failUnexpected("no session");
    } else if (!storedKey_) {
        state_.value = State::AwaitingConfirmation{session_->verificationCode()};
    } else if (session_->verifyResumeProof(proof.proof, *storedKey_)) {
        sessionKey_ = session_->sessionKey(*storedKey_);
        state_.value = State::Trusted{true};
    } else {
        state_.value = State::AwaitingConfirmation{session_->verificationCode()};
    }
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
    const auto key = session_->longTermKey();
    keySaveFailed_ = !trustStore_->save(key, peer_->deviceID);
    sessionKey_ = session_->sessionKey(key);
    state_.value = State::Trusted{false};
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
