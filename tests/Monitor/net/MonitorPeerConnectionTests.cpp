#include "Monitor/net/MonitorPeerConnection.h"

#include <gtest/gtest.h>

#include "Monitor/net/MonitorService.h"
#include "PeerRecorder.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"
#include "RefusingTrustStore.h"
#include "ScriptedPeer.h"

namespace Monitor {
namespace {

using Platform::Bytes;
using Platform::SimulatedConnection;
using TestSupport::closedWith;
using TestSupport::PeerRecorder;
using TestSupport::ScriptedPeer;
using Kind = ControlMessage::Kind;
using Case = PeerCloseReason::Case;
using Role = MonitorPeerConnection::Role;

constexpr const char* hostID = "mac-host";
constexpr const char* guestID = "iphone-guest";

// Two ends on one simulated network: the plug-in's side accepts on a listener, the phone's
// side connects; either may be a real `MonitorPeerConnection` or a `ScriptedPeer`.
class PeerConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = network->makeListener(MonitorService::tcpParameters()).value();
        listener->setNewConnectionHandler(
            [this](std::shared_ptr<Platform::NWConnection> connection) {
                accepted.push_back(std::move(connection));
            });
        listener->start(hostQueue);
        runtime->runUntilIdle();
    }

    std::shared_ptr<SimulatedConnection> dial() {
        return network->connection(listener->port().value());
    }

    std::shared_ptr<MonitorPeerConnection> makeConnection(
        std::shared_ptr<Platform::NWConnection> socket, Role role, PeerRecorder& recorder,
        MonitorPeerConnection::Timing timing = {},
        std::int64_t securityVersion = Monitor::currentSecurityVersion) {
        const bool host = role == Role::host;
        auto connection = std::make_shared<MonitorPeerConnection>(
            std::move(socket), role,
            PairingHandshake(host ? hostID : guestID, host ? "Studio" : "Phone",
                             host ? "mac" : "ios", securityVersion),
            host ? hostStore : guestStore, host ? hostQueue : guestQueue, timing,
            recorder.handler());
        connection->start();
        return connection;
    }

    // A host connection with a scripted phone on the other end.
    std::pair<std::shared_ptr<MonitorPeerConnection>, std::shared_ptr<ScriptedPeer>> hostWithScript(
        PeerRecorder& recorder) {
        auto peer = ScriptedPeer::start(dial(), guestQueue);
        runtime->runUntilIdle();
        auto host = makeConnection(accepted.back(), Role::host, recorder);
        runtime->runUntilIdle();
        return {host, peer};
    }

    std::unique_ptr<PairingCoordinator> scriptedCoordinator(Role role) {
        const bool host = role == Role::host;
        // A scripted end frames in the clear: it speaks security version 1, as the protocol's
        // first phones do.
        return std::make_unique<PairingCoordinator>(
            role,
            PairingHandshake(host ? hostID : guestID, host ? "Studio" : "Phone",
                             host ? "mac" : "ios", 1),
            host ? hostStore : guestStore);
    }

    // Runs the scripted side's coordinator until nothing more moves.
    void settle(ScriptedPeer& peer) {
        for (int round = 0; round < 20; ++round) {
            runtime->runUntilIdle();
            const auto before = peer.messages().size();
            peer.pumpCoordinator();
            runtime->runUntilIdle();
            if (peer.messages().size() == before) return;
        }
    }

    void storeSharedKey() {
        const auto key = Platform::SymmetricKey::random();
        ASSERT_TRUE(hostStore->save(key, guestID));
        ASSERT_TRUE(guestStore->save(key, hostID));
    }

    // A host connection resumed with a stored key against a scripted phone.
    std::pair<std::shared_ptr<MonitorPeerConnection>, std::shared_ptr<ScriptedPeer>> trustedHost(
        PeerRecorder& recorder) {
        storeSharedKey();
        auto [host, peer] = hostWithScript(recorder);
        peer->runCoordinator(scriptedCoordinator(Role::guest));
        settle(*peer);
        EXPECT_EQ(recorder.status(), PeerStatus{PeerStatus::Connected{true}});
        peer->takeNew();
        return {host, peer};
    }

    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    std::shared_ptr<Platform::SimulatedNetwork> network =
        std::make_shared<Platform::SimulatedNetwork>();
    std::shared_ptr<Platform::DispatchQueue> hostQueue = runtime->makeQueue("test.host");
    std::shared_ptr<Platform::DispatchQueue> guestQueue = runtime->makeQueue("test.guest");
    std::shared_ptr<PairingTrustStore> hostStore = std::make_shared<InMemoryPairingTrustStore>();
    std::shared_ptr<PairingTrustStore> guestStore = std::make_shared<InMemoryPairingTrustStore>();
    std::shared_ptr<Platform::NWListener> listener;
    std::vector<std::shared_ptr<Platform::NWConnection>> accepted;
};

TEST_F(PeerConnectionTest, NewPairingShowsOneCodeOnBothSidesAndAgreesOnTheSessionKey) {
    PeerRecorder hostEvents, guestEvents;
    auto guest = makeConnection(dial(), Role::guest, guestEvents);
    runtime->runUntilIdle();
    auto host = makeConnection(accepted.back(), Role::host, hostEvents);
    runtime->runUntilIdle();

    const auto hostStatus = hostEvents.status();
    const auto guestStatus = guestEvents.status();
    const auto* hostCode = hostStatus.as<PeerStatus::AwaitingConfirmation>();
    const auto* guestCode = guestStatus.as<PeerStatus::AwaitingConfirmation>();
    ASSERT_NE(hostCode, nullptr);
    ASSERT_NE(guestCode, nullptr);
    EXPECT_EQ(hostCode->code, guestCode->code);
    EXPECT_EQ(hostCode->code.size(), 6u);
    EXPECT_EQ(hostEvents.changes().front().status, PeerStatus{PeerStatus::Pairing{}});

    host->confirm(true);
    runtime->runUntilIdle();
    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{false}});
    EXPECT_EQ(guestEvents.status(), PeerStatus{PeerStatus::Connected{false}});

    const auto info = hostEvents.last();
    EXPECT_EQ(info.peerDeviceID, guestID);
    EXPECT_EQ(info.peerName, "Phone");
    EXPECT_EQ(info.peerPlatform, "ios");
    EXPECT_FALSE(info.keySaveFailed);
    ASSERT_TRUE(info.remote.has_value());
    EXPECT_EQ(info.remote, host->endpoint());

    EXPECT_EQ(info.securityVersion, 2);

    std::optional<Monitor::DatagramKeys> hostKey, guestKey;
    hostQueue->async([&] { hostKey = host->datagramKeys(); });
    guestQueue->async([&] { guestKey = guest->datagramKeys(); });
    runtime->runUntilIdle();
    ASSERT_TRUE(hostKey && guestKey);
    EXPECT_EQ(*hostKey, *guestKey);
    EXPECT_EQ(hostKey->securityVersion, 2);
    EXPECT_FALSE(hostKey->audio == hostKey->subscribe);
    EXPECT_TRUE(hostStore->longTermKey(guestID).has_value());
    EXPECT_EQ(hostStore->securityVersion(guestID), 2);
}

TEST_F(PeerConnectionTest, WithoutAPathTheRemoteStaysAbsent) {
    storeSharedKey();
    PeerRecorder hostEvents, guestEvents;
    auto guest = makeConnection(dial(), Role::guest, guestEvents);
    runtime->runUntilIdle();
    auto socket = std::dynamic_pointer_cast<SimulatedConnection>(accepted.back());
    ASSERT_NE(socket, nullptr);
    socket->dropPath();
    auto host = makeConnection(accepted.back(), Role::host, hostEvents);
    runtime->runUntilIdle();
    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    EXPECT_FALSE(hostEvents.last().remote.has_value());
    EXPECT_TRUE(guestEvents.last().remote.has_value());
}

TEST_F(PeerConnectionTest, StoredKeysResumeWithoutACode) {
    storeSharedKey();
    PeerRecorder hostEvents, guestEvents;
    auto guest = makeConnection(dial(), Role::guest, guestEvents);
    runtime->runUntilIdle();
    auto host = makeConnection(accepted.back(), Role::host, hostEvents);
    runtime->runUntilIdle();

    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    EXPECT_EQ(guestEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    for (const auto& info : hostEvents.changes()) {
        EXPECT_FALSE(info.status.is<PeerStatus::AwaitingConfirmation>());
    }
}

// Every end sends its offer and its proof (or its lack) at once: a socket that has not
// exchanged them by the deadline is only holding a slot. Waiting for the user is another
// matter: that has the pairing time-out (below).
TEST_F(PeerConnectionTest, APeerThatDoesNotExchangeOffersAndProofsTimesOutAndHearsBye) {
    for (const bool offers : {false, true}) {
        SCOPED_TRACE(offers ? "offers, then nothing" : "says nothing");
        PeerRecorder events;
        auto [host, peer] = hostWithScript(events);
        if (offers)
            peer->sendMessage({Monitor::PairingHandshake("iphone-quiet", "Quiet", "ios").offer()});
        runtime->advance(9.9);
        EXPECT_EQ(events.status(), PeerStatus{PeerStatus::Pairing{}});
        runtime->advance(0.2);
        EXPECT_EQ(events.status(), closedWith(PeerCloseReason::of(Case::timedOut)));
        runtime->runUntilIdle();
        EXPECT_EQ(peer->kinds().back(), Kind::bye);
        EXPECT_TRUE(peer->ended());
    }
}

TEST_F(PeerConnectionTest, AnUnansweredConfirmationIsDeclinedThenClosedAsTimedOut) {
    PeerRecorder events;
    auto [host, peer] = hostWithScript(events);
    peer->runCoordinator(scriptedCoordinator(Role::guest));
    settle(*peer);
    ASSERT_TRUE(events.status().is<PeerStatus::AwaitingConfirmation>());

    runtime->advance(120.0);
    EXPECT_EQ(events.status(), closedWith(PeerCloseReason::of(Case::timedOut)));
    runtime->runUntilIdle();
    const auto received = peer->messages();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[received.size() - 2],
              ControlMessage{ControlMessage::PairingDecision{false}});
    EXPECT_EQ(received.back().kind(), Kind::bye);
}

TEST_F(PeerConnectionTest, TheHostClosesASilentGuestButNotOneThatPings) {
    storeSharedKey();
    PeerRecorder hostEvents, guestEvents;
    auto guest = makeConnection(dial(), Role::guest, guestEvents);
    runtime->runUntilIdle();
    auto socket = std::dynamic_pointer_cast<SimulatedConnection>(accepted.back());
    auto host = makeConnection(socket, Role::host, hostEvents);
    runtime->runUntilIdle();
    ASSERT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{true}});

    // Pings every 2 s keep both sides up, and each pong measures a round trip.
    runtime->advance(60.0);
    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    EXPECT_EQ(guestEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    EXPECT_EQ(guestEvents.last().roundTripMilliseconds, 0.0);

    // Nothing reaches the host any more: it gives up after more than 8 s and says "bye".
    socket->stall();
    runtime->advance(7.9);
    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    runtime->advance(2.2);
    EXPECT_EQ(hostEvents.status(), closedWith(PeerCloseReason::of(Case::silent)));
    EXPECT_FALSE(hostEvents.last().roundTripMilliseconds.has_value());
    // The guest heard no pong either: it went silent at the same tick, or heard the "bye".
    runtime->runUntilIdle();
    EXPECT_TRUE(guestEvents.status().is<PeerStatus::Closed>());
}

TEST_F(PeerConnectionTest, ATrustedGuestThatFallsSilentIsClosedAndHearsBye) {
    PeerRecorder events;
    auto [host, peer] = trustedHost(events);  // the scripted phone never pings
    runtime->advance(8.0);
    EXPECT_EQ(events.status(), PeerStatus{PeerStatus::Connected{true}});
    runtime->advance(1.1);  // the heartbeat after more than 8 s without a byte
    EXPECT_EQ(events.status(), closedWith(PeerCloseReason::of(Case::silent)));
    runtime->runUntilIdle();
    EXPECT_EQ(peer->takeNew(), std::vector<ControlMessage>{{ControlMessage::Bye{}}});
    EXPECT_TRUE(peer->ended());
}

TEST_F(PeerConnectionTest, AFailedSendClosesWithTheNetworkReasonAndNoBye) {
    PeerRecorder events;
    auto [host, peer] = trustedHost(events);
    auto socket = std::dynamic_pointer_cast<SimulatedConnection>(accepted.back());
    ASSERT_NE(socket, nullptr);
    socket->failSends(Platform::NWError::posix(EPIPE));
    host->send({ControlMessage::Transport{128, 44100, true, 120.0, 4, 4, false}});
    runtime->runUntilIdle();
    EXPECT_EQ(events.status(),
              closedWith(PeerCloseReason::network("POSIX " + std::to_string(EPIPE))));
    EXPECT_EQ(events.closedCount(), 1u);
    EXPECT_TRUE(peer->takeNew().empty());
    EXPECT_TRUE(peer->ended());
}

TEST_F(PeerConnectionTest, AKeyThatCannotBeStoredStillTrustsAndSaysSoInInfo) {
    hostStore = std::make_shared<TestSupport::RefusingTrustStore>();
    PeerRecorder hostEvents, guestEvents;
    auto guest = makeConnection(dial(), Role::guest, guestEvents);
    runtime->runUntilIdle();
    auto host = makeConnection(accepted.back(), Role::host, hostEvents);
    runtime->runUntilIdle();
    ASSERT_TRUE(hostEvents.status().is<PeerStatus::AwaitingConfirmation>());
    EXPECT_FALSE(hostEvents.last().keySaveFailed);
    host->confirm(true);
    runtime->runUntilIdle();
    EXPECT_EQ(hostEvents.status(), PeerStatus{PeerStatus::Connected{false}});
    EXPECT_TRUE(hostEvents.last().keySaveFailed);
    EXPECT_FALSE(guestEvents.last().keySaveFailed);
}

TEST_F(PeerConnectionTest, APongMeasuresTheRoundTripUnlessItComesFromTheFuture) {
    PeerRecorder events;
    auto [host, peer] = trustedHost(events);
    const auto now = runtime->now().microseconds();

    peer->sendMessage({ControlMessage::Pong{now - 2500}});
    runtime->runUntilIdle();
    EXPECT_EQ(events.last().roundTripMilliseconds, 2.5);

    const auto changes = events.changes().size();
    peer->sendMessage({ControlMessage::Pong{now + 1'000'000}});
    runtime->runUntilIdle();
    EXPECT_EQ(events.last().roundTripMilliseconds, 2.5);
    EXPECT_EQ(events.changes().size(), changes);
}

TEST_F(PeerConnectionTest, AHostAnswersPingsOnlyOnceTrusted) {
    PeerRecorder events;
    auto [host, peer] = hostWithScript(events);
    peer->sendMessage({ControlMessage::Ping{42}});
    runtime->runUntilIdle();
    EXPECT_EQ(events.status(),
              closedWith(PeerCloseReason::protocolError("unexpectedMessage(\"ping\")")));
    EXPECT_EQ(peer->kinds(), std::vector{Kind::bye});  // no offer: it answers the phone's

    PeerRecorder trustedEvents;
    auto [trusted, trustedPeer] = trustedHost(trustedEvents);
    trustedPeer->sendMessage({ControlMessage::Ping{42}});
    runtime->runUntilIdle();
    EXPECT_EQ(trustedPeer->takeNew(), std::vector<ControlMessage>{{ControlMessage::Pong{42}}});
}

TEST_F(PeerConnectionTest, AnOversizedLengthPrefixClosesWithAFramingErrorAndNoBye) {
    PeerRecorder events;
    auto [host, peer] = hostWithScript(events);
    peer->sendBytes({0x00, 0x01, 0x00, 0x01});
    runtime->runUntilIdle();
    EXPECT_EQ(events.status(), closedWith(PeerCloseReason::protocolError("framing")));
    EXPECT_EQ(peer->kinds(), std::vector<Kind>{});
    EXPECT_TRUE(peer->ended());
}

TEST_F(PeerConnectionTest, MessagesAreSentOnlyOnceTrusted) {
    PeerRecorder events;
    auto [host, peer] = hostWithScript(events);
    const ControlMessage transport{ControlMessage::Transport{128, 44100, true, 120.0, 4, 4, false}};
    host->send(transport);
    runtime->runUntilIdle();
    EXPECT_EQ(peer->kinds(), std::vector<Kind>{});

    storeSharedKey();
    peer->runCoordinator(scriptedCoordinator(Role::guest));
    settle(*peer);
    ASSERT_EQ(events.status(), PeerStatus{PeerStatus::Connected{true}});
    peer->takeNew();
    host->send(transport);
    runtime->runUntilIdle();
    EXPECT_EQ(peer->takeNew(), std::vector{transport});
}

TEST_F(PeerConnectionTest, CancelClosesOnceAndSaysByeOnce) {
    PeerRecorder events;
    auto [host, peer] = trustedHost(events);
    host->cancel();
    host->cancel();
    runtime->runUntilIdle();
    host->cancel();
    runtime->runUntilIdle();
    EXPECT_EQ(events.status(), closedWith(PeerCloseReason::of(Case::cancelled)));
    EXPECT_EQ(events.closedCount(), 1u);
    EXPECT_EQ(peer->takeNew(), std::vector<ControlMessage>{{ControlMessage::Bye{}}});
    EXPECT_TRUE(peer->ended());
}

TEST_F(PeerConnectionTest, AByeAfterTheUserRejectedClosesAsRejectedOtherwiseAsPeerClosed) {
    // The phone's side: a scripted host declines, and its "bye" follows in the same segment.
    for (const bool decline : {true, false}) {
        SCOPED_TRACE(decline ? "declined" : "bye while awaiting");
        hostStore->remove(guestID);
        guestStore->remove(hostID);
        PeerRecorder events;
        auto guest = makeConnection(dial(), Role::guest, events, {}, 1);
        runtime->runUntilIdle();
        auto scripted = ScriptedPeer::start(accepted.back(), hostQueue);
        scripted->runCoordinator(scriptedCoordinator(Role::host));
        settle(*scripted);
        ASSERT_TRUE(events.status().is<PeerStatus::AwaitingConfirmation>());

        Bytes segment;
        if (decline) {
            for (const auto& reply : scripted->coordinator().confirm(false)) {
                const auto framed = ControlFramer::frame(reply).value();
                segment.insert(segment.end(), framed.begin(), framed.end());
            }
        }
        const auto bye = ControlFramer::frame({ControlMessage::Bye{}}).value();
        segment.insert(segment.end(), bye.begin(), bye.end());
        scripted->sendBytes(segment);
        runtime->runUntilIdle();
        EXPECT_EQ(events.status(),
                  closedWith(PeerCloseReason::of(decline ? Case::rejected : Case::peerClosed)));
        // Closing as rejected says "bye"; closing after the peer's "bye" does not.
        EXPECT_EQ(scripted->kinds().back() == Kind::bye, decline);
    }
}

TEST_F(PeerConnectionTest, SocketTroubleClosesWithTheNetworkReasonAndNoBye) {
    struct Row {
        const char* name;
        std::function<void(SimulatedConnection&)> trouble;
        PeerCloseReason expected;
    };
    const std::vector<Row> rows{
        {"reset", [](SimulatedConnection& s) { s.reset(); },
         PeerCloseReason::network("POSIX " + std::to_string(ECONNRESET))},
        {"failed", [](SimulatedConnection& s) { s.fail(Platform::NWError::posix(ETIMEDOUT)); },
         PeerCloseReason::network("POSIX " + std::to_string(ETIMEDOUT))},
        {"waiting", [](SimulatedConnection& s) { s.wait(Platform::NWError::dns(-65554)); },
         PeerCloseReason::network("DNS -65554")},
        {"local network denied",
         [](SimulatedConnection& s) { s.wait(Platform::NWError::dns(-65570), true); },
         PeerCloseReason::of(Case::localNetworkDenied)},
        {"tls", [](SimulatedConnection& s) { s.fail(Platform::NWError::tls(-9806)); },
         PeerCloseReason::network("TLS -9806")},
        {"other", [](SimulatedConnection& s) { s.fail(Platform::NWError::other("gone")); },
         PeerCloseReason::network("gone")},
        {"end of stream", [](SimulatedConnection& s) { s.finishFromPeer(); },
         PeerCloseReason::of(Case::peerClosed)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerRecorder events;
        auto [host, peer] = trustedHost(events);
        auto socket = std::dynamic_pointer_cast<SimulatedConnection>(accepted.back());
        row.trouble(*socket);
        runtime->runUntilIdle();
        EXPECT_EQ(events.status(), closedWith(row.expected));
        EXPECT_TRUE(peer->takeNew().empty());
        EXPECT_EQ(events.closedCount(), 1u);
    }
}

TEST_F(PeerConnectionTest, FramesSplitAnywhereStillArriveWhole) {
    PeerRecorder events;
    auto [host, peer] = trustedHost(events);
    const ControlMessage command{
        ControlMessage::TransportCommand{Platform::UUID::random(), TransportCommand::Action::play,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    const auto bytes = ControlFramer::frame(command).value();
    for (const auto byte : bytes) {
        peer->sendBytes({byte});
        runtime->advance(1.0);
    }
    EXPECT_EQ(events.messages(), std::vector{command});
    EXPECT_EQ(events.status(), PeerStatus{PeerStatus::Connected{true}});
}

TEST_F(PeerConnectionTest, ATrustedGuestPingsOnItsIntervalWithTheMonotonicTime) {
    storeSharedKey();
    PeerRecorder events;
    auto scriptedHostSocket = dial();
    auto guest = makeConnection(scriptedHostSocket, Role::guest, events, {120, 3, 8});
    runtime->runUntilIdle();
    auto scripted = ScriptedPeer::start(accepted.back(), hostQueue);
    scripted->runCoordinator(scriptedCoordinator(Role::host));
    settle(*scripted);
    ASSERT_EQ(events.status(), PeerStatus{PeerStatus::Connected{true}});
    scripted->takeNew();

    const auto trustedAt = runtime->now();
    runtime->advance(6.5);
    const auto pings = scripted->takeNew();
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0], (ControlMessage{ControlMessage::Ping{
                            (trustedAt + std::chrono::seconds(3)).microseconds()}}));
    EXPECT_EQ(pings[1], (ControlMessage{ControlMessage::Ping{
                            (trustedAt + std::chrono::seconds(6)).microseconds()}}));
}

TEST_F(PeerConnectionTest, ADestroyedConnectionLetsGoOfItsSocket) {
    PeerRecorder events;
    auto [host, peer] = hostWithScript(events);
    host.reset();
    runtime->runUntilIdle();
    EXPECT_TRUE(peer->ended());
    runtime->advance(200.0);
    EXPECT_EQ(runtime->pendingCount(), 0u);
}

}  // namespace
}  // namespace Monitor
