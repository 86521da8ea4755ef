#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "Hex.h"
#include "Monitor/pairing/PairingCoordinator.h"
#include "Monitor/pairing/SecureSession.h"

using Monitor::ControlMessage;
using Monitor::InMemoryPairingTrustStore;
using Monitor::PairingCoordinator;
using Monitor::PairingHandshake;
using Monitor::SecureSession;
using Role = PairingCoordinator::Role;
using State = PairingCoordinator::State;
using Failure = PairingCoordinator::Failure;
using Kind = ControlMessage::Kind;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {

struct Vectors {
    nlohmann::json values;
    std::string text(const char* key) const { return values.at(key).get<std::string>(); }
    Platform::Bytes bytes(const char* key) const { return fromHex(text(key)); }
};

Vectors goldenVectors() {
    const auto bytes = TestSupport::readFixture("pairing/vectors-v2.json");
    return {nlohmann::json::parse(bytes.begin(), bytes.end())};
}

PairingHandshake handshakeOf(const Vectors& v, const char* side) {
    const std::string prefix(side);
    auto at = [&](const char* field) { return v.text((prefix + field).c_str()); };
    return PairingHandshake(
        at("DeviceID"), at("DeviceName"), at("Platform"),
        *Platform::X25519PrivateKey::fromRawRepresentation(fromHex(at("PrivateKey"))));
}

// Both coordinators back to back; every reply goes to the other side in order. Records what
// crossed, so a test can replay or change it.
struct Wire {
    PairingCoordinator host;
    PairingCoordinator guest;
    std::vector<std::pair<bool, ControlMessage>> crossed;  // first: to the host?

    Wire(std::shared_ptr<Monitor::PairingTrustStore> hostStore,
         std::shared_ptr<Monitor::PairingTrustStore> guestStore, std::int64_t hostVersion = 2,
         std::int64_t guestVersion = 2, PairingCoordinator::Options guestOptions = {})
        : host(Role::host, PairingHandshake("mac-1", "Studio", "mac", hostVersion),
               std::move(hostStore)),
          guest(Role::guest, PairingHandshake("phone-1", "Aki", "ios", guestVersion),
                std::move(guestStore), guestOptions) {}

    void pump(std::deque<std::pair<bool, ControlMessage>> queue) {
        while (!queue.empty()) {
            auto [toHost, message] = std::move(queue.front());
            queue.pop_front();
            crossed.emplace_back(toHost, message);
            auto reception = (toHost ? host : guest).receive(message);
            for (auto& reply : reception.replies) queue.emplace_back(!toHost, std::move(reply));
        }
    }
    void open() {
        std::deque<std::pair<bool, ControlMessage>> queue;
        for (auto& m : guest.openingMessages()) queue.emplace_back(true, m);
        pump(std::move(queue));
    }
    void confirm(bool accepted) {
        std::deque<std::pair<bool, ControlMessage>> queue;
        for (auto& m : host.confirm(accepted)) queue.emplace_back(false, m);
        pump(std::move(queue));
    }
    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& [toHost, message] : crossed) out.push_back(message.kind());
        return out;
    }
};

std::string codeOf(const PairingCoordinator& c) {
    const auto* waiting = std::get_if<State::AwaitingConfirmation>(&c.state().value);
    return waiting ? waiting->code : "";
}

State failedWith(Failure::Case kind) {
    return State{State::Failed{Failure{kind, {}}}};
}

std::shared_ptr<InMemoryPairingTrustStore> store() {
    return std::make_shared<InMemoryPairingTrustStore>();
}

}  // namespace

// Computed independently by tests/fixtures/pairing/make_vectors_v2.py.
TEST(SecureSession, GoldenVectorsFromBothSides) {
    const auto v = goldenVectors();
    auto hostOffer = handshakeOf(v, "host").offer();
    auto guestOffer = handshakeOf(v, "guest").offer();
    EXPECT_EQ(toHex(hostOffer.ephemeralPublicKey), v.text("hostPublicKey"));
    EXPECT_EQ(hostOffer.securityVersion, 2);
    EXPECT_EQ(toHex(Monitor::secureTranscript(hostOffer, guestOffer)), v.text("transcript"));

    const auto atHost = handshakeOf(v, "host").received(guestOffer);
    const auto atGuest = handshakeOf(v, "guest").received(hostOffer);
    ASSERT_TRUE(atHost && atGuest);
    const auto hostNonce = v.bytes("hostNonce");
    const auto guestNonce = v.bytes("guestNonce");
    for (const auto* shared : {&atHost->sharedSecret(), &atGuest->sharedSecret()}) {
        const SecureSession session(hostOffer, guestOffer, *shared);
        EXPECT_EQ(toHex(session.transcriptHash()), v.text("transcriptHash"));
        const auto commitment = session.commitment(hostNonce);
        EXPECT_EQ(toHex(commitment), v.text("commitment"));
        EXPECT_TRUE(session.verifyCommitment(commitment, hostNonce));
        EXPECT_EQ(session.verificationCode(guestNonce, hostNonce), v.text("verificationCode"));
        const auto longTerm = session.longTermKey(commitment, guestNonce, hostNonce);
        EXPECT_EQ(toHex(longTerm.bytes()), v.text("longTermKey"));
        EXPECT_EQ(toHex(session.hostProof(longTerm)), v.text("hostProof"));
        EXPECT_EQ(toHex(session.guestProof(longTerm)), v.text("guestProof"));
        const auto keys = session.connectionKeys(longTerm);
        EXPECT_EQ(toHex(keys.audio.bytes()), v.text("audioKey"));
        EXPECT_EQ(toHex(keys.subscribe.bytes()), v.text("subscribeKey"));
        EXPECT_EQ(toHex(keys.hostControl.key.bytes()), v.text("hostControlKey"));
        EXPECT_EQ(toHex(keys.hostControl.iv), v.text("hostControlIV"));
        EXPECT_EQ(toHex(keys.guestControl.key.bytes()), v.text("guestControlKey"));
        EXPECT_EQ(toHex(keys.guestControl.iv), v.text("guestControlIV"));
    }
}

// Whatever differs in the transcript, the code, proofs and keys differ: each field is bound.
TEST(SecureSession, EveryOfferFieldAndEachNonceChangesTheCodeAndTheProofs) {
    const auto v = goldenVectors();
    const auto hostOffer = handshakeOf(v, "host").offer();
    const auto guestOffer = handshakeOf(v, "guest").offer();
    const auto shared = handshakeOf(v, "host").received(guestOffer)->sharedSecret();
    const auto hostNonce = v.bytes("hostNonce");
    const auto guestNonce = v.bytes("guestNonce");
    const SecureSession base(hostOffer, guestOffer, shared);
    const auto key = Platform::SymmetricKey::random();

    const std::vector<std::pair<const char*, std::function<void(Monitor::PairingOffer&)>>> changes =
        {
            {"device ID", [](auto& o) { o.deviceID += "x"; }},
            {"name", [](auto& o) { o.deviceName += "x"; }},
            {"platform", [](auto& o) { o.platform = "web"; }},
            {"key", [](auto& o) { o.ephemeralPublicKey[5] ^= 1; }},
            {"version", [](auto& o) { o.securityVersion = 3; }},
            // A byte moved from one field to the next is still another transcript.
            {"boundary",
             [](auto& o) {
                 o.deviceName = o.deviceID.back() + o.deviceName;
                 o.deviceID.pop_back();
             }},
        };
    for (const auto& [name, change] : changes) {
        for (const bool onHost : {true, false}) {
            SCOPED_TRACE(std::string(name) + (onHost ? " of the host" : " of the guest"));
            auto h = hostOffer, g = guestOffer;
            change(onHost ? h : g);
            const SecureSession other(h, g, shared);
            EXPECT_NE(toHex(other.transcriptHash()), toHex(base.transcriptHash()));
            EXPECT_NE(other.verificationCode(guestNonce, hostNonce),
                      base.verificationCode(guestNonce, hostNonce));
            EXPECT_NE(other.hostProof(key), base.hostProof(key));
            EXPECT_FALSE(other.verifyCommitment(base.commitment(hostNonce), hostNonce));
        }
    }
    // The roles' proofs are never each other's; the offers swapped are another transcript.
    EXPECT_NE(base.hostProof(key), base.guestProof(key));
    const SecureSession swapped(guestOffer, hostOffer, shared);
    EXPECT_NE(swapped.guestProof(key), base.hostProof(key));
    // Each nonce counts; a nonce other than the committed one does not open the commitment.
    auto otherNonce = hostNonce;
    otherNonce[0] ^= 1;
    EXPECT_FALSE(base.verifyCommitment(base.commitment(hostNonce), otherNonce));
    EXPECT_FALSE(base.verifyCommitment(base.commitment(hostNonce), Platform::Bytes(31, 0)));
    EXPECT_NE(base.verificationCode(guestNonce, otherNonce),
              base.verificationCode(guestNonce, hostNonce));
    EXPECT_NE(base.verificationCode(otherNonce, hostNonce),
              base.verificationCode(guestNonce, hostNonce));
}

TEST(SecurePairing, FirstPairingCommitsThenResumesWithProofsOfEachRole) {
    const auto hostStore = store(), guestStore = store();
    Wire first(hostStore, guestStore);
    first.open();
    // The guest opens, the host answers with its offer; no keys: a committed code.
    EXPECT_EQ(first.kinds(),
              (std::vector{Kind::pairingOffer, Kind::pairingOffer, Kind::pairingProofUnavailable,
                           Kind::pairingProofUnavailable, Kind::pairingCommitment,
                           Kind::pairingNonce, Kind::pairingNonce}));
    EXPECT_EQ(first.crossed[4].first, false);  // the commitment comes from the host
    EXPECT_EQ(first.crossed[5].first, true);   // then the guest's nonce, then the host's
    EXPECT_EQ(first.host.securityVersion(), 2);
    ASSERT_EQ(codeOf(first.host).size(), 6u);
    EXPECT_EQ(codeOf(first.host), codeOf(first.guest));
    first.confirm(true);
    ASSERT_TRUE(first.host.isTrusted() && first.guest.isTrusted());
    EXPECT_FALSE(first.host.sessionKey());
    ASSERT_TRUE(first.host.connectionKeys() && first.guest.connectionKeys());
    EXPECT_EQ(first.host.connectionKeys()->audio, first.guest.connectionKeys()->audio);
    EXPECT_EQ(*hostStore->longTermKey("phone-1"), *guestStore->longTermKey("mac-1"));
    EXPECT_EQ(hostStore->securityVersion("phone-1"), 2);
    EXPECT_EQ(guestStore->securityVersion("mac-1"), 2);

    Wire again(hostStore, guestStore);
    again.open();
    EXPECT_EQ(again.host.state(), State{State::Trusted{true}});
    EXPECT_EQ(again.guest.state(), State{State::Trusted{true}});
    EXPECT_EQ(again.kinds(), (std::vector{Kind::pairingOffer, Kind::pairingOffer,
                                          Kind::pairingProof, Kind::pairingProof}));
    const auto& guestProof =
        std::get<ControlMessage::PairingProof>(again.crossed[2].second.payload);
    const auto& hostProof = std::get<ControlMessage::PairingProof>(again.crossed[3].second.payload);
    EXPECT_NE(guestProof, hostProof);
    EXPECT_EQ(again.host.connectionKeys()->hostControl.key,
              again.guest.connectionKeys()->hostControl.key);
    EXPECT_FALSE(again.host.connectionKeys()->audio == first.host.connectionKeys()->audio);
}

// The guest's user can still be asked while the host's user decides; a nonce that does not
// open the commitment ends the pairing at the guest.
TEST(SecurePairing, AHostNonceOtherThanTheCommittedOneFailsAtTheGuest) {
    Wire wire(store(), store());
    std::deque<std::pair<bool, ControlMessage>> queue;
    for (auto& m : wire.guest.openingMessages()) queue.emplace_back(true, m);
    // Run until the host's nonce is about to reach the guest, then change it.
    while (!queue.empty()) {
        auto [toHost, message] = std::move(queue.front());
        queue.pop_front();
        if (!toHost && message.kind() == Kind::pairingNonce) {
            std::get<ControlMessage::PairingNonce>(message.payload).nonce[0] ^= 1;
        }
        auto reception = (toHost ? wire.host : wire.guest).receive(message);
        for (auto& reply : reception.replies) queue.emplace_back(!toHost, std::move(reply));
    }
    EXPECT_EQ(wire.guest.state(), failedWith(Failure::Case::commitmentMismatch));
}

TEST(SecurePairing, VersionsMeetAtTheLowerAndAPeerMetInVersion2IsNeverHeardInVersion1) {
    {
        SCOPED_TRACE("a phone of the first version pairs as it always did");
        Wire wire(store(), store(), 2, 1);
        wire.open();
        EXPECT_EQ(wire.host.securityVersion(), 1);
        EXPECT_EQ(codeOf(wire.host), codeOf(wire.guest));
        for (const auto& [toHost, message] : wire.crossed) {
            EXPECT_NE(message.kind(), Kind::pairingCommitment);
            if (const auto* offer = std::get_if<Monitor::PairingOffer>(&message.payload)) {
                EXPECT_EQ(offer->securityVersion, toHost ? 1 : 2);
            }
        }
        wire.confirm(true);
        EXPECT_TRUE(wire.guest.sessionKey().has_value());
    }
    {
        SCOPED_TRACE("a version 2 guest does not pair anew in version 1 unless allowed");
        Wire refused(store(), store(), 1, 2);
        refused.open();
        EXPECT_EQ(refused.guest.state(), failedWith(Failure::Case::legacyPairingRefused));
        Wire allowed(store(), store(), 1, 2, {true, nullptr});
        allowed.open();
        EXPECT_EQ(codeOf(allowed.host), codeOf(allowed.guest));
    }
    {
        SCOPED_TRACE("stripped on the way after a version 2 pairing: refused on both sides");
        const auto hostStore = store(), guestStore = store();
        Wire paired(hostStore, guestStore);
        paired.open();
        paired.confirm(true);
        ASSERT_TRUE(paired.guest.isTrusted());
        // A go-between that takes the version out of the guest's offer, and of the host's.
        PairingCoordinator host(Role::host, PairingHandshake("mac-1", "Studio", "mac"), hostStore);
        auto strippedGuest = PairingHandshake("phone-1", "Aki", "ios").offer();
        strippedGuest.securityVersion = 1;
        EXPECT_TRUE(host.receive({strippedGuest}).replies.empty());
        EXPECT_EQ(host.state(), failedWith(Failure::Case::downgrade));
        PairingCoordinator guest(Role::guest, PairingHandshake("phone-1", "Aki", "ios"), guestStore,
                                 {true, nullptr});
        auto strippedHost = PairingHandshake("mac-1", "Studio", "mac").offer();
        strippedHost.securityVersion = 1;
        EXPECT_TRUE(guest.receive({strippedHost}).replies.empty());
        EXPECT_EQ(guest.state(), failedWith(Failure::Case::downgrade));
    }
    {
        SCOPED_TRACE("a version 1 pairing resumes in version 2 and is remembered as that");
        const auto hostStore = store(), guestStore = store();
        const auto key = Platform::SymmetricKey::random();
        ASSERT_TRUE(hostStore->save(key, "phone-1") && guestStore->save(key, "mac-1"));
        Wire wire(hostStore, guestStore);
        wire.open();
        EXPECT_EQ(wire.host.state(), State{State::Trusted{true}});
        EXPECT_EQ(wire.guest.state(), State{State::Trusted{true}});
        EXPECT_EQ(hostStore->securityVersion("phone-1"), 2);
        EXPECT_EQ(guestStore->securityVersion("mac-1"), 2);
        EXPECT_EQ(*hostStore->longTermKey("phone-1"), key);
    }
}

TEST(SecurePairing, NoncesOutOfOrderFail) {
    const auto nonce = ControlMessage{ControlMessage::PairingNonce{Platform::Bytes(32, 3)}};
    const auto commitment =
        ControlMessage{ControlMessage::PairingCommitment{Platform::Bytes(32, 4)}};
    const auto unavailable = ControlMessage{ControlMessage::PairingProofUnavailable{}};
    struct Case {
        const char* name;
        Role role;
        std::vector<ControlMessage> after;  // what arrives after the peer's offer
        const char* unexpected;
    };
    const Case cases[] = {
        {"a nonce before the commitment", Role::guest, {unavailable, nonce}, "pairingNonce"},
        {"a second commitment",
         Role::guest,
         {unavailable, commitment, commitment},
         "pairingCommitment"},
        {"a commitment at the host", Role::host, {unavailable, commitment}, "pairingCommitment"},
        {"a nonce before proofs", Role::host, {nonce}, "pairingNonce"},
        {"a second nonce at the host", Role::host, {unavailable, nonce, nonce}, "pairingNonce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool host = c.role == Role::host;
        PairingCoordinator coordinator(
            c.role, PairingHandshake(host ? "mac-1" : "phone-1", "x", host ? "mac" : "ios"),
            store());
        (void)coordinator.receive(
            {PairingHandshake(host ? "phone-1" : "mac-1", "y", host ? "ios" : "mac").offer()});
        for (const auto& message : c.after) (void)coordinator.receive(message);
        EXPECT_EQ(coordinator.state(),
                  (State{State::Failed{Failure{Failure::Case::unexpectedMessage, c.unexpected}}}));
    }
}
