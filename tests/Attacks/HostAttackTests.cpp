// A stranger on the network against the control host: what needs no key must give nothing.
#include <gtest/gtest.h>

#include "Monitor/control/ControlFramer.h"
#include "SimulatedHostFixture.h"

namespace Monitor {
namespace {

using Kind = ControlMessage::Kind;

class HostAttackTest : public SimulatedHostTest {
  protected:
    // A guest built to the protocol, from `address`, resuming or waiting for the user.
    std::shared_ptr<TestSupport::ScriptedPeer> phoneFrom(const std::string& address,
                                                         const std::string& deviceID,
                                                         std::shared_ptr<PairingTrustStore> store) {
        auto peer = from(address);
        peer->runCoordinator(std::make_unique<PairingCoordinator>(
            PairingCoordinator::Role::guest, PairingHandshake(deviceID, deviceID, "ios", 1),
            store));
        settle(*peer);
        return peer;
    }
};

// Knowing a paired phone's device ID (it travels in every offer) and echoing whatever proof
// the host shows is not a login.
TEST_F(HostAttackTest, AReflectedResumeProofIsNotTrusted) {
    ASSERT_TRUE(hostStore->save(Platform::SymmetricKey::random(), "iphone-paired"));
    auto stranger = silentPhone();
    stranger->sendMessage({PairingHandshake("iphone-paired", "Aki", "ios", 1).offer()});
    runtime->runUntilIdle();
    std::optional<ControlMessage> echoed;
    for (const auto& message : stranger->messages()) {
        if (message.kind() == Kind::pairingProof) echoed = message;
    }
    stranger->sendMessage(
        echoed.value_or(ControlMessage{ControlMessage::PairingProof{Platform::Bytes(16, 7)}}));
    runtime->runUntilIdle();

    EXPECT_FALSE(echoed.has_value()) << "the host showed its proof before the phone's";
    const auto peers = host->snapshot().peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_TRUE(peers.front().info.status.is<PeerStatus::AwaitingConfirmation>());
    EXPECT_TRUE(host->audioKeys().empty());
    for (const auto& message : stranger->messages()) {
        EXPECT_NE(message.kind(), Kind::hello);
        EXPECT_NE(message.kind(), Kind::pairingProof);
    }
    EXPECT_EQ(stranger->kinds().back(), Kind::pairingProofUnavailable);
}

// Four silent sockets and a stranger who reconnects every second: a paired phone still
// resumes and a new phone still pairs.
TEST_F(HostAttackTest, SilentSocketsAndAReconnectingStrangerKeepNoPhoneOut) {
    std::vector<std::shared_ptr<TestSupport::ScriptedPeer>> silent;
    for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"})
        silent.push_back(from(address));
    std::shared_ptr<TestSupport::ScriptedPeer> stranger;
    for (int second = 0; second < 5; ++second) {
        stranger = from("198.51.100.9");
        stranger->sendMessage({PairingHandshake("made-up", "Your Phone", "ios", 1).offer()});
        runtime->advance(1.0);
    }

    const auto key = Platform::SymmetricKey::random();
    ASSERT_TRUE(hostStore->save(key, "iphone-paired"));
    auto pairedStore = std::make_shared<InMemoryPairingTrustStore>();
    ASSERT_TRUE(pairedStore->save(key, hostID));
    auto paired = phoneFrom("192.0.2.20", "iphone-paired", pairedStore);
    EXPECT_EQ(paired->coordinator().state(),
              PairingCoordinator::State{PairingCoordinator::State::Trusted{true}});

    auto fresh =
        phoneFrom("192.0.2.21", "iphone-new", std::make_shared<InMemoryPairingTrustStore>());
    std::optional<Platform::UUID> pending;
    for (const auto& peer : host->snapshot().peers) {
        if (peer.info.peerDeviceID == "iphone-new") pending = peer.id;
    }
    ASSERT_TRUE(pending.has_value()) << "the new phone was turned away";
    host->confirm(*pending, true);
    settle(*fresh);
    EXPECT_TRUE(fresh->coordinator().isTrusted());
    EXPECT_EQ(host->snapshot().connectedCount(), 2);
}

// Two pairings opened at once from one address (inside the grace that lets devices behind one
// address resume side by side) still ask the user one question, leaving a new phone its turn.
TEST_F(HostAttackTest, OneAddressHoldsOnePairingPromptAtATime) {
    const auto strangerPairing = [&](const char* name) {
        auto peer = from("198.51.100.9");
        peer->runCoordinator(std::make_unique<PairingCoordinator>(
            PairingCoordinator::Role::guest, PairingHandshake(name, name, "ios", 1),
            std::make_shared<InMemoryPairingTrustStore>()));
        settle(*peer);
        return peer;
    };
    auto first = strangerPairing("made-up-1");
    auto second = strangerPairing("made-up-2");
    EXPECT_TRUE(first->ended());
    auto fresh =
        phoneFrom("192.0.2.21", "iphone-new", std::make_shared<InMemoryPairingTrustStore>());
    std::size_t awaiting = 0;
    for (const auto& peer : host->snapshot().peers)
        awaiting += peer.info.status.is<PeerStatus::AwaitingConfirmation>() ? 1u : 0u;
    EXPECT_EQ(awaiting, 2u) << "the stranger's newer prompt and the new phone's";
    EXPECT_TRUE(fresh->coordinator().state().is<PairingCoordinator::State::AwaitingConfirmation>());
}

// A phone that stopped reading cannot keep its socket once it is dropped.
TEST_F(HostAttackTest, ANonReadingPeersSocketIsClosedWithinTheByeDeadline) {
    auto phone = trustedPhone("iphone", true);
    const auto id = host->snapshot().peers.front().id;
    const auto client = std::dynamic_pointer_cast<Platform::SimulatedConnection>(phone->socket());
    ASSERT_NE(client, nullptr);
    const auto hostEnd = client->peer();
    ASSERT_NE(hostEnd, nullptr);
    const std::weak_ptr<Platform::SimulatedConnection> served = hostEnd;
    hostEnd->holdSends();  // the phone reads nothing more and the buffers are full
    host->disconnect(id);
    runtime->runUntilIdle();
    EXPECT_FALSE(hostEnd->isCancelled()) << "the unsent bye holds the socket";
    runtime->advance(MonitorPeerConnection::byeDeadline + 0.1);
    EXPECT_TRUE(hostEnd->isCancelled());
}

}  // namespace
}  // namespace Monitor
