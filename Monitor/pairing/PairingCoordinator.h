#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Monitor/control/ControlMessage.h"
#include "Monitor/pairing/PairingHandshake.h"
#include "Monitor/pairing/PairingTrustStore.h"

namespace Monitor {

// The pairing protocol on one control connection, as a pure state machine: it takes received
// messages and the local user's answer, returns the messages to send, and hands through
// every ordinary message once the peer is trusted. No input or output of its own; its
// connection calls it on one serial queue. Both ends run it; only the host's user decides a
// new pairing, the guest learns the answer from a "pairingDecision".
//
// A host that holds a key for the peer sends its resume proof only after the guest's proof
// has passed, and "pairingProofUnavailable" otherwise: both sides compute the same proof, so
// one sent first could be reflected by a stranger who merely knows the phone's device ID.
// A guest built to the protocol sends its proof on the host's offer without waiting, so it
// still resumes. The guest itself cannot tell a reflected proof; that needs a new wire format.
class PairingCoordinator {
  public:
    enum class Role { host, guest };

    struct Failure {
        enum class Case { unexpectedMessage, invalidPeerKey, connectedToSelf };
        Case kind;
        std::string text;  // unexpectedMessage only

        // "invalidPeerKey", "connectedToSelf" or unexpectedMessage("…").
        std::string description() const;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    struct State {
        struct ExchangingOffers {
            friend bool operator==(const ExchangingOffers&, const ExchangingOffers&) = default;
        };
        struct ExchangingProofs {
            friend bool operator==(const ExchangingProofs&, const ExchangingProofs&) = default;
        };
        struct AwaitingConfirmation {
            std::string code;
            friend bool operator==(const AwaitingConfirmation&,
                                   const AwaitingConfirmation&) = default;
        };
        struct Trusted {
            bool resumed = false;
            friend bool operator==(const Trusted&, const Trusted&) = default;
        };
        struct Rejected {
            friend bool operator==(const Rejected&, const Rejected&) = default;
        };
        struct Failed {
            Failure failure;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        using Value = std::variant<ExchangingOffers, ExchangingProofs, AwaitingConfirmation,
                                   Trusted, Rejected, Failed>;

        Value value;
        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        friend bool operator==(const State&, const State&) = default;
    };

    // The result of one received message.
    struct Reception {
        std::vector<ControlMessage> replies;
        std::optional<ControlMessage> delivered;
    };

    static constexpr std::size_t maxDeviceIDBytes = 128;
    static constexpr std::size_t maxDeviceNameBytes = 256;
    static constexpr std::size_t maxPlatformBytes = 16;

    PairingCoordinator(Role role, PairingHandshake handshake,
                       std::shared_ptr<PairingTrustStore> trustStore);

    std::vector<ControlMessage> openingMessages() const;
    Reception receive(const ControlMessage& message);
    std::vector<ControlMessage> confirm(bool accepted);

    Role role() const { return role_; }
    const State& state() const { return state_; }
    const std::optional<PairingOffer>& peer() const { return peer_; }
    const std::optional<Platform::SymmetricKey>& sessionKey() const { return sessionKey_; }
    bool keySaveFailed() const { return keySaveFailed_; }
    bool isTrusted() const { return state_.is<State::Trusted>(); }
    bool isFinished() const { return state_.is<State::Failed>() || state_.is<State::Rejected>(); }

  private:
    void fail(Failure failure) { state_.value = State::Failed{std::move(failure)}; }
    void failUnexpected(std::string text) {
        fail({Failure::Case::unexpectedMessage, std::move(text)});
    }
    Reception receiveOffer(const PairingOffer& offer);
    // The host's answer it held back at the offer: its own proof once the guest's passed,
    // else "pairingProofUnavailable"; nothing if it answered at the offer.
    Reception heldAnswer(bool guestProven);
    void receiveProof(const ControlMessage::PairingProof& proof);
    void receiveDecision(bool accepted);
    void trustNewPairing();

    Role role_;
    State state_;
    std::optional<PairingOffer> peer_;
    std::optional<Platform::SymmetricKey> sessionKey_;
    bool keySaveFailed_ = false;
    PairingHandshake handshake_;
    std::shared_ptr<PairingTrustStore> trustStore_;
    std::optional<PairingSession> session_;
    std::optional<Platform::SymmetricKey> storedKey_;
    bool answerHeld_ = false;  // a host holding a key has not answered the offer yet
};

}  // namespace Monitor
