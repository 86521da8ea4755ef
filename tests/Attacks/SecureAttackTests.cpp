// A man in the middle and a stranger on the path against security version 2, with version 1
// beside it where the difference is the point.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "Monitor/control/ControlFramer.h"
#include "Monitor/pairing/SecureSession.h"
#include "SimulatedHostFixture.h"

namespace Monitor {
namespace {

using Kind = ControlMessage::Kind;

Platform::Bytes nonceFrom(std::mt19937_64& random) {
    Platform::Bytes nonce(SecureSession::nonceSize);
    for (auto& byte : nonce) byte = static_cast<std::uint8_t>(random());
    return nonce;
}

// Version 1: whoever holds back both offers until it has both real keys tries keys of its own
// on each side until the two codes collide. About a thousand per side do it.
TEST(SecureAttack, Version1CodesCollideAfterAboutAThousandKeysPerSide) {
    const PairingHandshake host("mac-1", "Studio", "mac", 1);
    const PairingHandshake guest("phone-1", "Aki", "ios", 1);
    std::unordered_map<std::string, int> towardsHost;  // code → try
    std::unordered_map<std::string, int> towardsGuest;
    int tries = 0;
    bool matched = false;
    for (; tries < 20000 && !matched; ++tries) {
        // One key posing as the phone to the plug-in, one posing as the plug-in to the phone.
        const auto hostCode =
            host.received(PairingHandshake("phone-1", "Aki", "ios", 1).offer())->verificationCode();
        const auto guestCode =
            guest.received(PairingHandshake("mac-1", "Studio", "mac", 1).offer())
                ->verificationCode();
        matched = towardsGuest.contains(hostCode) || towardsHost.contains(guestCode) ||
                  hostCode == guestCode;
        towardsHost.emplace(hostCode, tries);
        towardsGuest.emplace(guestCode, tries);
    }
    EXPECT_TRUE(matched);
    // 1 000 keys a side give about one collision of a million codes; 20 000 never fail.
    EXPECT_LT(tries, 20000);
    std::printf("version 1: codes matched after %d keys per side\n", tries);
}

// Version 2: the host commits to its nonce before the guest reveals its own, and reveals it only
// after; whatever a go-between chooses on either leg, each leg's code is fixed by a nonce it
// could not see in time. 100 000 runs of both legs, with every choice it has, match none.
TEST(SecureAttack, Version2CodesDoNotMatchIn100000GroundRuns) {
    // The go-between's two legs: its own offers towards each side, fixed (grinding them buys
    // nothing: the code no longer depends on the keys alone). Fixed keys and a fixed seed make
    // the 100 000 runs the same every time; with random ones, one run in ten would see a match
    // somewhere in them, which is the one-in-a-million odds at work.
    auto fixedKey = [](std::uint8_t fill) {
        return *Platform::X25519PrivateKey::fromRawRepresentation(Platform::Bytes(32, fill));
    };
    const auto hostOffer = PairingHandshake("mac-1", "Studio", "mac", fixedKey(0x11)).offer();
    const auto guestOffer = PairingHandshake("phone-1", "Aki", "ios", fixedKey(0x22)).offer();
    const PairingHandshake middleAsGuest("phone-1", "Aki", "ios", fixedKey(0x33));
    const PairingHandshake middleAsHost("mac-1", "Studio", "mac", fixedKey(0x44));
    const auto secret = middleAsGuest.received(hostOffer)->sharedSecret();
    const SecureSession hostLeg(hostOffer, middleAsGuest.offer(), secret);
    const SecureSession guestLeg(middleAsHost.offer(), guestOffer, secret);

    std::mt19937_64 random(20270104);
    int matches = 0;
    for (int run = 0; run < 100000; ++run) {
        // Host leg: the host commits, the go-between must answer with its nonce, then the host
        // reveals; its code is fixed by a nonce the go-between saw only after answering.
        const auto hostNonce = nonceFrom(random);
        const auto answered = nonceFrom(random);
        const auto hostCode = hostLeg.verificationCode(answered, hostNonce);
        // Guest leg: the go-between must commit before the guest reveals; knowing the host's
        // code by now, it commits to a nonce of its choice, and the guest's nonce decides.
        const auto committed = nonceFrom(random);
        const auto guestNonce = nonceFrom(random);
        ASSERT_TRUE(guestLeg.verifyCommitment(guestLeg.commitment(committed), committed));
        matches += guestLeg.verificationCode(guestNonce, committed) == hostCode;
    }
    EXPECT_EQ(matches, 0);
}

// Each side refuses the other's proof handed back to it, in either role.
TEST(SecureAttack, AProofReflectedToEitherRoleIsRefused) {
    const auto key = Platform::SymmetricKey::random();
    auto store = [&](const char* peer) {
        auto made = std::make_shared<InMemoryPairingTrustStore>();
        EXPECT_TRUE(made->save(key, peer, 2));
        return made;
    };
    {
        SCOPED_TRACE("the guest's own proof, sent back as the host's");
        PairingCoordinator guest(PairingCoordinator::Role::guest,
                                 PairingHandshake("phone-1", "Aki", "ios"), store("mac-1"));
        const auto replies =
            guest.receive({PairingHandshake("mac-1", "Studio", "mac").offer()}).replies;
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].kind(), Kind::pairingProof);
        (void)guest.receive(replies[0]);
        EXPECT_FALSE(guest.isTrusted());
        EXPECT_EQ(guest.state(), (PairingCoordinator::State{PairingCoordinator::State::Failed{
                                     {PairingCoordinator::Failure::Case::proofRefused, {}}}}));
    }
    {
        SCOPED_TRACE("the host's proof of this very connection, sent as the guest's");
        const PairingHandshake phone("phone-1", "Aki", "ios");
        const PairingHandshake mac("mac-1", "Studio", "mac");
        PairingCoordinator host(PairingCoordinator::Role::host, mac, store("phone-1"));
        const auto replies = host.receive({phone.offer()}).replies;
        ASSERT_EQ(replies.size(), 1u);  // its offer; its proof is held back
        const auto hostOffer = std::get<PairingOffer>(replies[0].payload);
        const SecureSession session(hostOffer, phone.offer(),
                                    phone.received(hostOffer)->sharedSecret());
        const auto answer =
            host.receive({ControlMessage::PairingProof{session.hostProof(key)}}).replies;
        EXPECT_FALSE(host.isTrusted());
        for (const auto& reply : answer) EXPECT_NE(reply.kind(), Kind::pairingProof);
        // The guest's own proof of the same connection does pass: the key was right.
        PairingCoordinator fair(PairingCoordinator::Role::host, mac, store("phone-1"));
        const auto offer = std::get<PairingOffer>(fair.receive({phone.offer()}).replies[0].payload);
        const SecureSession same(offer, phone.offer(), phone.received(offer)->sharedSecret());
        (void)fair.receive({ControlMessage::PairingProof{same.guestProof(key)}});
        EXPECT_TRUE(fair.isTrusted());
    }
}

class SecureHostAttackTest : public SimulatedHostTest {
  protected:
    // A version 2 phone that resumed; its later frames are written by the test itself.
    std::shared_ptr<TestSupport::ScriptedPeer> resumedPhone() {
        const auto key = Platform::SymmetricKey::random();
        EXPECT_TRUE(hostStore->save(key, "iphone-v2", 2));
        auto store = std::make_shared<InMemoryPairingTrustStore>();
        EXPECT_TRUE(store->save(key, hostID, 2));
        auto peer = silentPhone();
        peer->runCoordinator(std::make_unique<PairingCoordinator>(
            PairingCoordinator::Role::guest, PairingHandshake("iphone-v2", "Aki", "ios"), store));
        settle(*peer);
        EXPECT_TRUE(peer->coordinator().isTrusted());
        return peer;
    }
    bool connected() {
        const auto peers = host->snapshot().peers;
        return peers.size() == 1 && peers.front().info.status.is<PeerStatus::Connected>();
    }
};

// After trust every frame is sealed and counted: a frame replayed, dropped, changed or sent in
// the clear ends the connection with a protocol error, and its key with it.
TEST_F(SecureHostAttackTest, AControlFrameReplayedDroppedOrChangedClosesTheConnection) {
    auto frames = [](PairingCoordinator& guest, int count) {
        RecordSealer sealer(guest.connectionKeys()->guestControl);
        std::vector<Platform::Bytes> sealed;
        for (int i = 0; i < count; ++i)
            sealed.push_back(
                ControlFramer::frame({ControlMessage::Ping{std::uint64_t(i)}}, sealer).value());
        return sealed;
    };
    {
        SCOPED_TRACE("in order");
        auto phone = resumedPhone();
        ASSERT_TRUE(connected());
        EXPECT_EQ(host->audioKeys().begin()->second.securityVersion, 2);
        for (auto& frame : frames(phone->coordinator(), 3)) phone->sendBytes(frame);
        runtime->runUntilIdle();
        EXPECT_TRUE(connected());
        phone->cancel();
        runtime->runUntilIdle();
    }
    const std::vector<std::pair<const char*, std::vector<int>>> orders = {
        {"replayed", {0, 0}}, {"dropped", {1}}, {"reordered", {1, 0}}};
    for (const auto& [name, order] : orders) {
        SCOPED_TRACE(name);
        auto phone = resumedPhone();
        const auto sealed = frames(phone->coordinator(), 2);
        for (const int index : order) phone->sendBytes(sealed[static_cast<std::size_t>(index)]);
        runtime->runUntilIdle();
        EXPECT_TRUE(phone->ended());
        EXPECT_TRUE(host->snapshot().peers.empty());
        EXPECT_TRUE(host->audioKeys().empty());
    }
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "in the clear" : "changed");
        auto phone = resumedPhone();
        auto frame = clear ? ControlFramer::frame({ControlMessage::Ping{1}}).value()
                           : frames(phone->coordinator(), 1).front();
        if (!clear) frame[6] ^= 0x20;
        phone->sendBytes(frame);
        runtime->runUntilIdle();
        EXPECT_TRUE(phone->ended());
        EXPECT_TRUE(host->snapshot().peers.empty());
    }
}

// Each version 1 offer shows a go-between a code it may be grinding against a version 2
// listener's: the plug-in answers a few a minute, while version 2 pairings go on.
TEST_F(SecureHostAttackTest, Version1OffersAreAnsweredAFewAMinute) {
    auto offerFrom = [&](const std::string& id, std::int64_t version) {
        auto peer = from("192.0.2." + std::to_string(10 + version) + id.substr(id.size() - 1));
        peer->sendMessage({PairingHandshake(id, id, "ios", version).offer()});
        runtime->runUntilIdle();
        const auto kinds = peer->kinds();
        peer->cancel();
        runtime->runUntilIdle();
        return !kinds.empty() && kinds.front() == Kind::pairingOffer;
    };
    const auto budget = static_cast<int>(MonitorHost::version1OffersPerMinute);
    for (int i = 0; i < budget; ++i) EXPECT_TRUE(offerFrom("grind-" + std::to_string(i), 1)) << i;
    EXPECT_FALSE(offerFrom("grind-x", 1)) << "over the budget";
    EXPECT_TRUE(offerFrom("listener-2", 2)) << "a version 2 pairing is not counted";
    // A device with a key has a budget of its own: its resumes go on while strangers are over
    // theirs, and a go-between borrowing its ID gets no more than it.
    ASSERT_TRUE(hostStore->save(Platform::SymmetricKey::random(), "paired-1"));
    for (int i = 0; i < budget; ++i) EXPECT_TRUE(offerFrom("paired-1", 1)) << i;
    EXPECT_FALSE(offerFrom("paired-1", 1));
    runtime->advance(60.0 / static_cast<double>(budget));
    EXPECT_TRUE(offerFrom("grind-y", 1)) << "one more after its share of a minute";
    EXPECT_FALSE(offerFrom("grind-z", 1));
}

}  // namespace
}  // namespace Monitor
