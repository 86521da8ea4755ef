#include <gtest/gtest.h>

#include <future>
#include <random>

#include "Monitor/net/MonitorHost.h"
#include "Monitor/net/MonitorService.h"
#include "PeerRecorder.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/AsioNetwork.h"
#include "ScriptedPeer.h"
#include "UdpPeer.h"

namespace Monitor {
namespace {

using TestSupport::eventually;
using TestSupport::PeerRecorder;
using TestSupport::ScriptedPeer;

// The host on real threads and real loopback TCP, with the test playing the phone.
class MonitorHostLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_shared<MonitorHost>("mac-loop", "Studio", "2.0", hostStore, false, 4,
                                             MonitorPeerConnection::Timing{},
                                             MonitorHost::Environment{runtime, network, ""});
        host->setStreamInfo(ControlMessage::StreamInfo{99, 48000, 2, 40000, std::nullopt});
        host->start();
        // start() returns before the listener is up, and the port is known only once the state is
        // Listening.
        ASSERT_TRUE(eventually(
            [&] { return host->snapshot().listener.is<MonitorHost::ListenerState::Listening>(); }));
        const auto snapshot = host->snapshot();
        const auto* listening = snapshot.listener.as<MonitorHost::ListenerState::Listening>();
        ASSERT_NE(listening, nullptr);
        port = listening->port;
    }

    // The runtime must go last and from this thread: nothing that holds it (the host holds the
    // network, which holds the runtime) may be left for a worker to release.
    void TearDown() override {
        for (auto& guest : guests) guest->cancel();
        host->stop();
        drain(host->queue());
        drain(guestQueue);
        guests.clear();
        // The queue is copied out first because after the reset there is no host left to ask for
        // it.
        const auto hostQueue = host->queue();
        host.reset();
        drain(hostQueue);  // a block that still held the host has let go of it
    }

    // Blocks until the work queued before this call has run, relying on the queue to run its
    // blocks in order. The block may capture the local promise by reference because the wait
    // outlasts it. Calling this from a block on the same queue would deadlock.
    static void drain(const std::shared_ptr<Platform::DispatchQueue>& queue) {
        std::promise<void> drained;
        queue->async([&] { drained.set_value(); });
        drained.get_future().wait();
    }

    // A phone that pings every heartbeat, so a round trip is measured within a second or two.
    std::shared_ptr<MonitorPeerConnection> guest(PeerRecorder& recorder) {
        auto made = std::make_shared<MonitorPeerConnection>(
            network->makeConnection(Platform::NWEndpoint::hostPort("127.0.0.1", port),
                                    MonitorService::tcpParameters()),
            PairingCoordinator::Role::guest, PairingHandshake("iphone-loop", "Phone", "ios"),
            guestStore, guestQueue, MonitorPeerConnection::Timing{120, 1, 8}, recorder.handler());
        made->start();
        // Kept here so that TearDown can cancel the connection even if the test ignored the
        // returned pointer, as MisbehavingSocketsEndOnlyThemselves does.
        guests.push_back(made);
        return made;
    }

    std::optional<Monitor::DatagramKeys> keyOf(const std::shared_ptr<MonitorPeerConnection>& c) {
        std::promise<std::optional<Monitor::DatagramKeys>> key;
        c->queue()->async([&] { key.set_value(c->datagramKeys()); });
        return key.get_future().get();
    }

    // Members are destroyed in reverse order, so the recorders, declared first, outlive the
    // connections that were given their handlers. The runtime likewise comes before the network
    // and the queue made from it.
    PeerRecorder first, second, good;
    std::shared_ptr<Platform::ThreadedRuntime> runtime =
        std::make_shared<Platform::ThreadedRuntime>(2);
    std::shared_ptr<Platform::AsioNetwork> network =
        std::make_shared<Platform::AsioNetwork>(runtime);
    std::shared_ptr<Platform::DispatchQueue> guestQueue = runtime->makeQueue("test.phone");
    std::shared_ptr<PairingTrustStore> hostStore = std::make_shared<InMemoryPairingTrustStore>();
    std::shared_ptr<PairingTrustStore> guestStore = std::make_shared<InMemoryPairingTrustStore>();
    std::shared_ptr<MonitorHost> host;
    std::vector<std::shared_ptr<MonitorPeerConnection>> guests;
    std::uint16_t port = 0;
};

TEST_F(MonitorHostLoopbackTest, APhonePairsWithTheCodeThenResumesWithTheStoredKeys) {
    auto phone = guest(first);
    ASSERT_TRUE(eventually([&] { return host->snapshot().pendingConfirmation().has_value(); }));
    // The two ends reach this state independently, so seeing it on the host says nothing yet about
    // the phone.
    ASSERT_TRUE(eventually([&] { return first.status().is<PeerStatus::AwaitingConfirmation>(); }));
    const auto pending = host->snapshot().pendingConfirmation().value();
    // One copy of the status serves both the type check and the read of the code, so a change
    // arriving in between cannot make std::get throw.
    const auto awaiting = first.status();
    ASSERT_TRUE(awaiting.is<PeerStatus::AwaitingConfirmation>());
    EXPECT_EQ(pending.code, std::get<PeerStatus::AwaitingConfirmation>(awaiting.value).code);
    host->confirm(pending.peer.id, true);

    // Two messages are awaited because both are indexed below, the greeting first and the stream
    // description second.
    ASSERT_TRUE(eventually([&] { return first.messages().size() >= 2; }));
    EXPECT_EQ(first.status(), PeerStatus{PeerStatus::Connected{false}});
    EXPECT_EQ(first.messages()[0], (ControlMessage{Hello{6, "Studio", "2.0"}}));
    EXPECT_EQ(first.messages()[1].kind(), ControlMessage::Kind::streamInfo);
    ASSERT_TRUE(eventually([&] { return first.last().roundTripMilliseconds.has_value(); }));
    EXPECT_GE(*first.last().roundTripMilliseconds, 0.0);
    EXPECT_LT(*first.last().roundTripMilliseconds, 1000.0);
    const auto firstKey = keyOf(phone);
    ASSERT_TRUE(firstKey.has_value());
    EXPECT_EQ(host->audioKeys().at(pending.peer.id), *firstKey);

    phone->cancel();
    // The cancel has to travel over TCP before the host drops the peer, so the empty list is
    // polled for.
    ASSERT_TRUE(eventually([&] { return host->snapshot().peers.empty(); }));
    EXPECT_TRUE(host->audioKeys().empty());

    // The stores are the ones used by the first connection, so the key saved while pairing is what
    // lets this one resume.
    auto again = guest(second);
    ASSERT_TRUE(eventually([&] { return second.messages().size() >= 2; }));
    EXPECT_EQ(second.status(), PeerStatus{PeerStatus::Connected{true}});
    // Goes through the whole recorded history, since a code shown briefly on the way to Connected
    // would not be visible in the final status.
    for (const auto& info : second.changes()) {
        EXPECT_FALSE(info.status.is<PeerStatus::AwaitingConfirmation>());
    }
    const auto peers = host->snapshot().peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].info.status, PeerStatus{PeerStatus::Connected{true}});
    const auto secondKey = keyOf(again);
    ASSERT_TRUE(secondKey.has_value());
    EXPECT_EQ(host->audioKeys().at(peers[0].id), *secondKey);
    EXPECT_NE(*secondKey, *firstKey);  // a new key for every connection
}

TEST_F(MonitorHostLoopbackTest, MisbehavingSocketsEndOnlyThemselves) {
    const auto key = Platform::SymmetricKey::random();
    ASSERT_TRUE(hostStore->save(key, "iphone-loop"));
    ASSERT_TRUE(guestStore->save(key, "mac-loop"));
    guest(good);
    ASSERT_TRUE(
        eventually([&] { return good.status() == PeerStatus{PeerStatus::Connected{true}}; }));

    auto phoneQueue = runtime->makeQueue("test.bad");
    const auto endpoint = Platform::NWEndpoint::hostPort("127.0.0.1", port);
    std::mt19937 random(8);
    Platform::Bytes noise(8192);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    noise[0] = 0x40;
    const std::vector<Platform::Bytes> payloads{
        noise, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x03, '{', '{', '{'}};
    for (const auto& payload : payloads) {
        auto bad = ScriptedPeer::start(network->makeConnection(endpoint, {}), phoneQueue);
        bad->sendBytes(payload);
        ASSERT_TRUE(eventually([&] { return bad->ended(); }));
        // The host offers only in answer to an offer, and says no "bye" after a framing error.
        EXPECT_EQ(bad->kinds(), std::vector<ControlMessage::Kind>{});
    }

    for (int i = 0; i < 1000; ++i) {
        auto dropper = ScriptedPeer::start(network->makeConnection(endpoint, {}), phoneQueue);
        if (i % 2) {
            ASSERT_TRUE(eventually([&] { return dropper->isReady(); }));
        }
        dropper->cancel();
    }
    // Every slot they took is free again: four more fit beside the good phone, and a fifth
    // makes room by closing the oldest of them, never the good phone.
    ASSERT_TRUE(eventually([&] { return host->snapshot().peers.size() == 1; }));
    std::vector<std::shared_ptr<ScriptedPeer>> more;
    for (int i = 0; i < 5; ++i) {
        more.push_back(ScriptedPeer::start(network->makeConnection(endpoint, {}), phoneQueue));
        more.back()->sendMessage(
            {PairingHandshake("iphone-more-" + std::to_string(i), "More", "ios", 1).offer()});
        // The host's offer and "pairingProofUnavailable".
        ASSERT_TRUE(eventually([&] { return more.back()->messages().size() == 2; }));
    }
    ASSERT_TRUE(eventually([&] { return more.front()->ended(); }));
    EXPECT_TRUE(eventually([&] { return host->snapshot().peers.size() == 5; }));
    for (auto& peer : more) peer->cancel();
    ASSERT_TRUE(eventually([&] { return host->snapshot().peers.size() == 1; }));

    ControlMessage::Playhead playhead;
    playhead.bar = 12;
    host->broadcast({playhead});
    ASSERT_TRUE(eventually([&] {
        const auto heard = good.messages();
        return !heard.empty() && heard.back() == ControlMessage{playhead};
    }));
    EXPECT_EQ(good.status(), PeerStatus{PeerStatus::Connected{true}});
    EXPECT_EQ(host->audioKeys().size(), 1u);
}

}  // namespace
}  // namespace Monitor
