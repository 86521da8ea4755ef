#pragma once

#include <functional>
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
// The guest sends its offer as soon as the connection opens; the host sends its own only on
// the guest's, so whoever sits between them must fix its key towards the host before it sees
// the host's. Each offer names the highest security version its sender speaks, and both
// speaking 2 makes the connection version 2: a committed code ("pairingCommitment" from the
// host, then a "pairingNonce" from each side), proofs bound to their role and the whole
// transcript, and keys per direction for sealed datagrams and records. A peer stored as having
// spoken version 2 is refused when it offers only 1 (`downgrade`), and a guest that speaks 2
// pairs anew in version 1 only when allowed to (`legacyPairingRefused`): the version 1 code
// can be ground by a man in the middle.
//
// A host that holds a key for the peer sends its resume proof only after the guest's proof
// has passed, and "pairingProofUnavailable" otherwise: in version 1 both sides compute the same
// proof, so one sent first could be reflected by a stranger who merely knows the phone's
// device ID. A guest built to the protocol sends its proof on the host's offer without
// waiting, so it still resumes. A version 1 guest cannot tell a reflected proof; a version 2
// guest refuses a host proof that does not pass (`proofRefused`).
class PairingCoordinator {
  public:
    enum class Role { host, guest };

    struct Failure {
        enum class Case {
            unexpectedMessage,
            invalidPeerKey,
            connectedToSelf,
            downgrade,             // a peer that spoke version 2 here offered only version 1
            legacyPairingRefused,  // a new version 1 pairing, not allowed at this guest
            commitmentMismatch,    // the host's nonce is not the one it committed to
            proofRefused,          // a version 2 host's proof did not pass
            busy,                  // a version 1 offer over the host's budget
        };
        Case kind;
        std::string text;  // unexpectedMessage only

        // "invalidPeerKey", "connectedToSelf", "downgrade", … or unexpectedMessage("…").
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
        // Version 2's committed code, before either side shows it.
        struct ExchangingNonces {
            friend bool operator==(const ExchangingNonces&, const ExchangingNonces&) = default;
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
        using Value = std::variant<ExchangingOffers, ExchangingProofs, ExchangingNonces,
                                   AwaitingConfirmation, Trusted, Rejected, Failed>;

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

    struct Options {
        // A guest that speaks version 2 and meets a host offering only 1 compares a version 1
        // code only when this is set; resuming a version 1 pairing needs no permission.
        bool allowLegacyPairing = false;
        // Host: asked before answering a version 1 offer, with the device ID and whether a key
        // is stored for it: the answer shows a go-between a code it may be grinding. False
        // ends the connection (`busy`). Unset: every offer is answered.
        std::function<bool(const std::string& deviceID, bool known)> admitVersion1;
    };

    PairingCoordinator(Role role, PairingHandshake handshake,
                       std::shared_ptr<PairingTrustStore> trustStore, Options options);
    PairingCoordinator(Role role, PairingHandshake handshake,
                       std::shared_ptr<PairingTrustStore> trustStore)
        : PairingCoordinator(role, std::move(handshake), std::move(trustStore), Options{}) {}

    std::vector<ControlMessage> openingMessages() const;
    Reception receive(const ControlMessage& message);
    std::vector<ControlMessage> confirm(bool accepted);

    Role role() const { return role_; }
    const State& state() const { return state_; }
    const std::optional<PairingOffer>& peer() const { return peer_; }
    // Version 1's key for the datagrams, both ways; absent before trust and in version 2.
    const std::optional<Platform::SymmetricKey>& sessionKey() const { return sessionKey_; }
    // Version 2's keys; absent before trust and in version 1.
    const std::optional<ConnectionKeys>& connectionKeys() const { return connectionKeys_; }
    // The version both offers allow: known once the peer's offer has been read, 1 before.
    std::int64_t securityVersion() const { return securityVersion_; }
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
    std::vector<ControlMessage> heldAnswer(bool guestProven);
    Reception receiveProofs(const ControlMessage& message);
    void receiveProof(const ControlMessage::PairingProof& proof);
    Platform::Bytes ownProof(const Platform::SymmetricKey& key) const;
    bool peerProofPasses(Platform::ByteView proof, const Platform::SymmetricKey& key) const;
    // No proof passed: show a code (version 1) or start committing to one (version 2).
    std::vector<ControlMessage> compareCodes();
    Reception receiveNonces(const ControlMessage& message);
    void trustResumed();
    void forgetPairingSecrets();
    void receiveDecision(bool accepted);
    void trustNewPairing();

    Role role_;
    State state_;
    std::optional<PairingOffer> peer_;
    std::optional<Platform::SymmetricKey> sessionKey_;
    std::optional<ConnectionKeys> connectionKeys_;
    bool keySaveFailed_ = false;
    PairingHandshake handshake_;
    std::shared_ptr<PairingTrustStore> trustStore_;
    Options options_;
    std::int64_t securityVersion_ = 1;
    std::optional<PairingSession> session_;
    std::optional<SecureSession> secure_;  // version 2 only
    Platform::Bytes commitment_;           // the host's, version 2
    Platform::Bytes hostNonce_;
    Platform::Bytes guestNonce_;
    std::optional<Platform::SymmetricKey> storedKey_;
    bool answerHeld_ = false;  // a host holding a key has not answered the offer yet
};

}  // namespace Monitor
