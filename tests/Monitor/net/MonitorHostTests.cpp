#include "Monitor/net/MonitorHost.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "Monitor/net/MonitorService.h"
#include "RefusingTrustStore.h"
#include "SimulatedHostFixture.h"

namespace Monitor {
namespace {

using Kind = ControlMessage::Kind;
using ListenerState = MonitorHost::ListenerState;
using Platform::NWError;

// Only the stream ID varies, so streamInfo(7) and streamInfo(8) differ in exactly one field, which
// must be enough for the host to send again.
ControlMessage::StreamInfo streamInfo(std::uint32_t streamID) {
    return {streamID, 48000, 2, 50123, std::string("Song")};
}

// The level fills both peaks and rms, so two overviews of the same track compare unequal when
// their levels differ. Without a track it stands for the value given to setOverview rather than an
// entry in the track list.
ControlMessage::Overview overview(std::optional<std::int64_t> track, std::uint8_t level) {
    ControlMessage::Overview made;
    made.track = track;
    made.binSeconds = 0.5;
    made.peaks = {level, level};
    made.rms = {level, level};
    return made;
}

ControlMessage playhead(std::int64_t bar) {
    ControlMessage::Playhead made;
    made.bar = bar;
    made.isPlaying = true;
    return {made};
}

ControlMessage::SongInfo songInfo(const std::string& name) {
    ControlMessage::SongInfo made;
    made.projectName = name;
    return made;
}

class MonitorHostTest : public SimulatedHostTest {
  protected:
    void cacheEverything() {
        host->setStreamInfo(streamInfo(7));
        host->setSongInfo(songInfo("Demo"));
        host->setOverview(overview(std::nullopt, 9));
        // Track 3 is given before track 1 on purpose: the welcome below expects them sorted by
        // track number.
        host->setTrackOverviews({overview(3, 30), overview(1, 10)});
        runtime->runUntilIdle();
    }

    // The order is part of the expectation: greeting, stream, song, the overview without a track,
    // then the tracks in ascending order. It matches what cacheEverything stores and has to change
    // along with it.
    std::vector<ControlMessage> expectedWelcome() const {
        return {{Hello{6, "Studio", "1.4.2"}}, {streamInfo(7)},   {songInfo("Demo")},
                {overview(std::nullopt, 9)},   {overview(1, 10)}, {overview(3, 30)}};
    }
};

TEST_F(MonitorHostTest, StartsListeningAndPublishesEachChangeOnce) {
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().listener, ListenerState{ListenerState::Starting{}});
    EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Listening>());
    EXPECT_EQ(network->latestListener()->parameters(), MonitorService::tcpParameters());
    EXPECT_FALSE(network->latestListener()->service().has_value());
    EXPECT_EQ(host->queue()->label(), "org.example.kaldro.monitor.host");
    // Comparing neighbours proves that no state was published twice in a row. A state may still
    // come back later.
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_FALSE(changes[i] == changes[i - 1]);

    // Starting a host that is already listening must change nothing, so the count of listeners
    // stays at one.
    host->start();
    runtime->runUntilIdle();
    EXPECT_EQ(network->listenersMade(), 1u);
}

TEST_F(MonitorHostTest, PairedAndResumedPhonesGetTheSameWelcome) {
    cacheEverything();
    std::vector<std::shared_ptr<TestSupport::ScriptedPeer>> phones;
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed" : "paired");
        // The vector keeps the first phone alive and connected while the second joins, which is
        // why two are counted at the end.
        auto phone = phones.emplace_back(
            trustedPhone(resumed ? "iphone-resumed" : "iphone-paired", resumed));
        EXPECT_EQ(afterPairing(*phone), expectedWelcome());

        const auto peers = host->snapshot().peers;
        ASSERT_FALSE(peers.empty());
        // New peers are appended to the snapshot, so the back entry is the phone that has just
        // connected.
        EXPECT_EQ(peers.back().info.status, PeerStatus{PeerStatus::Connected{resumed}});
        const auto keys = host->audioKeys();
        ASSERT_EQ(keys.count(peers.back().id), 1u);
        // The host and the phone each hold the session key, and the audio key published for this
        // peer has to be that same key.
        EXPECT_EQ(keys.at(peers.back().id), phone->coordinator().sessionKey().value());
    }
    EXPECT_EQ(host->snapshot().connectedCount(), 2);
}

TEST_F(MonitorHostTest, AWelcomeHoldsOnlyWhatIsCached) {
    auto phone = trustedPhone("iphone", true);
    // A description that was never set is left out altogether; no empty message is sent in its
    // place.
    const std::vector<ControlMessage> hello{{Hello{6, "Studio", "1.4.2"}}};
    EXPECT_EQ(afterPairing(*phone), hello);
}

TEST_F(MonitorHostTest, APhoneAwaitingConfirmationHearsNothingAndIsThePendingOne) {
    auto connected = trustedPhone("iphone-a", true);
    auto waiting = phone("iphone-b", false);
    const auto snapshot = host->snapshot();
    const auto pending = snapshot.pendingConfirmation();
    ASSERT_TRUE(pending.has_value());
    const auto& state = waiting->coordinator().state();
    ASSERT_TRUE(state.is<PairingCoordinator::State::AwaitingConfirmation>());
    using Awaiting = PairingCoordinator::State::AwaitingConfirmation;
    // The user compares the two codes, so the one in the host's snapshot has to equal the one the
    // phone worked out.
    EXPECT_EQ(pending->code, std::get<Awaiting>(state.value).code);
    EXPECT_EQ(pending->peer.info.peerDeviceID, "iphone-b");
    EXPECT_EQ(snapshot.connectedCount(), 1);

    cacheEverything();
    host->broadcast(playhead(1));
    runtime->runUntilIdle();
    EXPECT_TRUE(afterPairing(*waiting).empty());
    EXPECT_EQ(afterPairing(*connected).size(), 7u);  // hello, five descriptions, the playhead
    // The waiting phone has no entry, so no audio can be encrypted for it before the user
    // confirms.
    EXPECT_EQ(host->audioKeys().size(), 1u);
}

TEST_F(MonitorHostTest, CacheChangesAreSentOnceToEachConnectedPhone) {
    auto a = trustedPhone("iphone-a", true);
    auto b = trustedPhone("iphone-b", true);
    // Discards the greeting, so that each step below compares only the messages it caused itself.
    a->takeNew();
    b->takeNew();

    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<ControlMessage> sent;
    };
    // The steps run in order against one host, and each relies on the cache left by the one
    // before: "same stream info" sends nothing only because 7 is already stored. Clearing the song
    // also sends nothing, as does giving the same tracks in another order.
    const std::vector<Step> steps{
        {"stream info", [&] { host->setStreamInfo(streamInfo(7)); }, {{streamInfo(7)}}},
        {"same stream info", [&] { host->setStreamInfo(streamInfo(7)); }, {}},
        {"one field changed", [&] { host->setStreamInfo(streamInfo(8)); }, {{streamInfo(8)}}},
        {"song", [&] { host->setSongInfo(songInfo("Demo")); }, {{songInfo("Demo")}}},
        {"song cleared", [&] { host->setSongInfo(std::nullopt); }, {}},
        {"overview",
         [&] { host->setOverview(overview(std::nullopt, 5)); },
         {{overview(std::nullopt, 5)}}},
        {"tracks 3 and 1",
         [&] {
             host->setTrackOverviews({overview(3, 30), overview(1, 10)});
         },
         {{overview(1, 10)}, {overview(3, 30)}}},
        {"same tracks",
         [&] {
             host->setTrackOverviews({overview(1, 10), overview(3, 30)});
         },
         {}},
        {"track 3 dropped, 1 twice",
         [&] {
             // Three rules meet here. An entry without a track is ignored, the last entry wins for
             // a repeated track (12, not 11), and dropping track 3 is not announced. One message
             // is left.
             host->setTrackOverviews({overview(1, 11), overview(std::nullopt, 2), overview(1, 12)});
         },
         {{overview(1, 12)}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        runtime->runUntilIdle();
        EXPECT_EQ(a->takeNew(), step.sent);
        EXPECT_EQ(b->takeNew(), step.sent);
    }

    auto late = trustedPhone("iphone-late", true);
    // The late phone shows what the cache holds after the steps: stream 8, no song, and track 1 at
    // level 12 without track 3.
    EXPECT_EQ(afterPairing(*late), (std::vector<ControlMessage>{{Hello{6, "Studio", "1.4.2"}},
                                                                {streamInfo(8)},
                                                                {overview(std::nullopt, 5)},
                                                                {overview(1, 12)}}));
}

// Untrusted sockets have slots of their own: one per address once it has had a second to
// pair, four in all, the oldest not awaiting the user closed to make room; trusted phones are
// never closed for them.
TEST_F(MonitorHostTest, UntrustedConnectionsTakeTheirOwnSlotsOnePerAddress) {
    network->holdAcceptedConnections(true);  // accepted sockets stay short of "ready"
    auto first = from("192.0.2.10");
    auto beside = from("192.0.2.10");
    EXPECT_FALSE(first->ended()) << "devices behind one address may connect side by side";
    runtime->advance(MonitorHost::addressGrace);
    auto again = from("192.0.2.10");
    EXPECT_TRUE(beside->ended());
    EXPECT_TRUE(first->ended()) << "the newer socket from the same address replaces it";
    EXPECT_FALSE(again->ended());
    EXPECT_EQ(host->snapshot().peers.size(), 1u);

    std::vector<std::shared_ptr<TestSupport::ScriptedPeer>> others;
    for (const char* address : {"192.0.2.11", "192.0.2.12", "192.0.2.13"})
        others.push_back(from(address));
    EXPECT_EQ(host->snapshot().peers.size(), 4u);
    auto fifth = from("192.0.2.14");
    EXPECT_FALSE(fifth->ended());
    EXPECT_TRUE(again->ended()) << "the oldest untrusted one made room";
    EXPECT_EQ(host->snapshot().peers.size(), 4u);
    for (const auto& peer : host->snapshot().peers) {
        EXPECT_EQ(peer.info.status, PeerStatus{PeerStatus::Connecting{}});
    }
    network->holdAcceptedConnections(false);
    runtime->runUntilIdle();
    fifth->sendMessage({Monitor::PairingHandshake("iphone-fifth", "Fifth", "ios", 1).offer()});
    runtime->runUntilIdle();
    EXPECT_EQ(fifth->kinds(), (std::vector{Kind::pairingOffer, Kind::pairingProofUnavailable}));
}

TEST_F(MonitorHostTest, FourTrustedPhonesAreTheLimit) {
    std::vector<std::shared_ptr<TestSupport::ScriptedPeer>> phones;
    for (int i = 0; i < 4; ++i) phones.push_back(trustedPhone("iphone-" + std::to_string(i), true));
    EXPECT_EQ(host->snapshot().connectedCount(), 4);
    // With four trusted phones connected, a new socket is closed before it even receives an offer.
    // It does not get one of the slots for untrusted connections.
    auto fifth = silentPhone();
    EXPECT_TRUE(fifth->ended());
    EXPECT_TRUE(fifth->messages().empty());

    // Room comes back as soon as a trusted phone leaves, and a new phone can then take the count
    // from three to four again.
    phones.front()->cancel();
    runtime->runUntilIdle();
    EXPECT_EQ(host->snapshot().connectedCount(), 3);
    phones.push_back(trustedPhone("iphone-new", true));
    EXPECT_EQ(host->snapshot().connectedCount(), 4);
}

TEST_F(MonitorHostTest, PeersOutliveAListenerFailureAndItsRestart) {
    auto phone = trustedPhone("iphone", true);
    phone->takeNew();
    network->latestListener()->reportFailed(NWError::posix(ENETDOWN));
    runtime->runUntilIdle();
    EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Failed>());
    // Slightly more than the three-second restart delay.
    runtime->advance(3.1);
    EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Listening>());
    EXPECT_EQ(host->snapshot().connectedCount(), 1);
    EXPECT_EQ(host->audioKeys().size(), 1u);
    host->broadcast(playhead(3));
    runtime->runUntilIdle();
    // Only the playhead has arrived since the greeting was taken, so the restart neither
    // reconnected the phone nor greeted it again.
    EXPECT_EQ(phone->takeNew(), std::vector{playhead(3)});
}

TEST_F(MonitorHostTest, ListenerReportsBecomeListenerStatesAndFailuresRestartAfterThreeSeconds) {
    // A row pairs one listener report with the state it must produce, and says whether the host
    // replaces the listener afterwards.
    struct Row {
        const char* name;
        std::function<void(Platform::SimulatedListener&)> report;
        ListenerState expected;
        bool restarts;
    };
    // Waiting keeps the same listener, which may still recover, while a failure always leads to a
    // new one. The DNS code -65570 gives LocalNetworkDenied in both cases; -65537 and the POSIX
    // errors are shown as text with their number.
    const std::vector<Row> rows{
        {"waiting",
         [](auto& l) { l.reportWaiting(NWError::posix(ENETDOWN)); },
         {ListenerState::Waiting{"POSIX " + std::to_string(ENETDOWN)}},
         false},
        {"waiting, denied",
         [](auto& l) { l.reportWaiting(NWError::dns(-65570)); },
         {ListenerState::LocalNetworkDenied{}},
         false},
        {"failed",
         [](auto& l) { l.reportFailed(NWError::posix(EADDRNOTAVAIL)); },
         {ListenerState::Failed{"POSIX " + std::to_string(EADDRNOTAVAIL)}},
         true},
        {"failed, denied",
         [](auto& l) { l.reportFailed(NWError::dns(-65570)); },
         {ListenerState::LocalNetworkDenied{}},
         true},
        {"failed, DNS",
         [](auto& l) { l.reportFailed(NWError::dns(-65537)); },
         {ListenerState::Failed{"DNS -65537"}},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        runtime->advance(10.0);
        auto listener = network->latestListener();
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(host->snapshot().listener.is<ListenerState::Listening>());
        // Taken before the report, so the checks below count only the listeners this row causes.
        const auto made = network->listenersMade();

        row.report(*listener);
        runtime->runUntilIdle();
        EXPECT_EQ(host->snapshot().listener, row.expected);
        // 2.9 seconds must change nothing, and the further 0.2 brings the total to 3.1, so the two
        // checks enclose the three-second delay.
        runtime->advance(2.9);
        EXPECT_EQ(host->snapshot().listener, row.expected);
        EXPECT_EQ(network->listenersMade(), made);
        runtime->advance(0.2);
        EXPECT_EQ(network->listenersMade(), made + (row.restarts ? 1 : 0));
        // The old listener is cancelled exactly when it is replaced. After a mere waiting report
        // it is still the current one.
        EXPECT_EQ(listener->isCancelled(), row.restarts);
        if (!row.restarts) {
            listener->reportFailed(NWError::posix(EIO));  // back to a known state for the next row
            runtime->advance(3.1);
        }
        EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Listening>());
    }
}

TEST_F(MonitorHostTest, AListenerThatCannotBeCreatedIsRetriedEveryThreeSeconds) {
    host->stop();
    runtime->runUntilIdle();
    // Set before start(), because the failure applies to the next listener made. Here creation
    // itself fails, unlike the rows above, where an existing listener reports an error.
    network->failNextListener(NWError::posix(EMFILE));
    host->start();
    runtime->runUntilIdle();
    EXPECT_EQ(host->snapshot().listener,
              ListenerState{ListenerState::Failed{NWError::posix(EMFILE).localizedDescription()}});
    // The check above ties the state to the error's own description; this one fixes the words the
    // user would read.
    EXPECT_EQ(host->snapshot().listener,
              ListenerState{ListenerState::Failed{"Too many open files"}});
    // Makes the first retry fail too. The attempts come at 0, 3 and 6 seconds, and only the third
    // succeeds, so one failed retry does not end the retrying.
    network->failNextListener(NWError::posix(EMFILE));
    runtime->advance(3.0);
    EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Failed>());
    runtime->advance(3.0);
    EXPECT_TRUE(host->snapshot().listener.is<ListenerState::Listening>());
}

TEST_F(MonitorHostTest, AListenerReadyWithoutAPortListensOnZero) {
    host->stop();
    runtime->runUntilIdle();
    // The listener becomes ready but gives no port. The host still has to report Listening, with 0
    // as the port, instead of staying in Starting.
    network->setListenersReportPorts(false);
    host->start();
    runtime->runUntilIdle();
    EXPECT_EQ(host->snapshot().listener,
              (ListenerState{ListenerState::Listening{0, std::nullopt}}));
}

TEST_F(MonitorHostTest, AnAdvertisingHostPublishesItsTXTRecordAndTheRegisteredName) {
    host->stop();
    host = makeHost(true);
    host->start();
    runtime->runUntilIdle();
    auto listener = network->latestListener();
    const auto& service = listener->service();
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->type, "_kaldro-mon._tcp");
    EXPECT_FALSE(service->name.has_value());
    EXPECT_FALSE(service->domain.has_value());
    EXPECT_EQ(service->txtRecord,
              MonitorService::txtRecordData(
                  {{"id", hostID}, {"name", "Studio"}, {"v", "6"}, {"sv", "2"}}));
    const auto port = listener->port().value();
    EXPECT_EQ(host->snapshot().listener,
              (ListenerState{ListenerState::Listening{port, std::nullopt}}));

    using Change = Platform::NWListener::RegistrationChange;
    listener->reportRegistration(
        {Change::Kind::add, Platform::NWEndpoint::hostPort("10.0.0.2", 1)});
    listener->reportRegistration(
        {Change::Kind::remove, Platform::NWEndpoint::service("Old", "_kaldro-mon._tcp", "local.")});
    runtime->runUntilIdle();
    EXPECT_EQ(host->snapshot().listener,
              (ListenerState{ListenerState::Listening{port, std::nullopt}}));
    listener->reportRegistration(
        {Change::Kind::add,
         Platform::NWEndpoint::service("Studio Mac", "_kaldro-mon._tcp", "local.")});
    runtime->runUntilIdle();
    EXPECT_EQ(host->snapshot().listener,
              (ListenerState{ListenerState::Listening{port, std::string("Studio Mac")}}));
}

TEST_F(MonitorHostTest, StopSaysByeAndEmptiesEverythingButTheCache) {
    cacheEverything();
    auto connected = trustedPhone("iphone-a", true);
    auto waiting = phone("iphone-b", false);
    host->stop();
    runtime->runUntilIdle();

    const auto snapshot = host->snapshot();
    EXPECT_EQ(snapshot.listener, ListenerState{ListenerState::Stopped{}});
    EXPECT_TRUE(snapshot.peers.empty());
    EXPECT_TRUE(host->audioKeys().empty());
    EXPECT_EQ(connected->kinds().back(), Kind::bye);
    // The phone still waiting for confirmation is told as well, although it was never trusted and
    // had received no welcome.
    EXPECT_EQ(waiting->kinds().back(), Kind::bye);
    EXPECT_TRUE(connected->ended());
    EXPECT_TRUE(network->latestListener() == nullptr);

    host->start();
    runtime->runUntilIdle();
    // Nothing is cached again after the restart, so a full welcome here proves that stop() left
    // the descriptions in place.
    auto again = trustedPhone("iphone-a", false);
    EXPECT_EQ(afterPairing(*again), expectedWelcome());
}

TEST_F(MonitorHostTest, APeerWhoseKeyCouldNotBeStoredShowsItInTheSnapshot) {
    host->stop();
    // The store has to be swapped before makeHost, so that the new host is built with the one that
    // refuses to save.
    hostStore = std::make_shared<TestSupport::RefusingTrustStore>();
    host = makeHost(false);
    host->start();
    runtime->runUntilIdle();
    auto phone = trustedPhone("iphone-a", false);
    const auto peers = host->snapshot().peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].info.status, PeerStatus{PeerStatus::Connected{false}});
    EXPECT_TRUE(peers[0].info.keySaveFailed);
    EXPECT_FALSE(host->audioKeys().empty());  // trusted all the same: audio flows
}

TEST_F(MonitorHostTest, ARoundTripUpdateIsPublishedWithoutASecondWelcome) {
    auto phone = trustedPhone("iphone", true);
    const auto before = changes.size();
    const auto now = runtime->now().microseconds();
    // The pong carries a send time 1000 microseconds in the past. The simulated clock does not
    // move on its own, so the round trip comes out as exactly 1.0 millisecond.
    phone->sendMessage({ControlMessage::Pong{now - 1000}});
    runtime->runUntilIdle();
    // Exactly one more snapshot is published for the new round trip.
    ASSERT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back().peers.back().info.roundTripMilliseconds, 1.0);
    // The single message is the greeting from when the phone connected. The host must not take an
    // update of a connected peer for a new connection.
    EXPECT_EQ(afterPairing(*phone).size(), 1u);
}

TEST_F(MonitorHostTest, MessagesFromTrustedPhonesReachOnMessageWithTheirPeerID) {
    auto phone = trustedPhone("iphone", true);
    // Read from the snapshot, so the test also ties the ID given to the message handler to the one
    // shown for the peer.
    const auto id = host->snapshot().peers.back().id;
    const ControlMessage nack{ControlMessage::Nack{7, {1, 2, 3}}};
    phone->sendMessage(nack);
    runtime->runUntilIdle();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, id);
    EXPECT_EQ(delivered[0].second, nack);
}

TEST_F(MonitorHostTest, SendAndDisconnectReachOnlyTheNamedConnectedPeer) {
    auto a = trustedPhone("iphone-a", true);
    auto b = trustedPhone("iphone-b", true);
    auto waiting = phone("iphone-c", false);
    a->takeNew();
    b->takeNew();
    // Peers are listed in order of arrival: 0 is a, 1 is b and 2 is the waiting phone. The copy
    // keeps b's ID usable after b has been disconnected.
    const auto peers = host->snapshot().peers;
    const auto position = playhead(5);

    host->send(position, peers[0].id);
    host->send(position, peers[2].id);  // awaiting confirmation
    // This and the next two calls name peers that do not exist, as happens when a phone leaves
    // just before the call is handled. They must be ignored without touching the others.
    host->send(position, Platform::UUID::random());
    host->confirm(Platform::UUID::random(), true);
    host->disconnect(Platform::UUID::random());
    runtime->runUntilIdle();
    EXPECT_EQ(a->takeNew(), std::vector{position});
    EXPECT_TRUE(b->takeNew().empty());
    EXPECT_TRUE(afterPairing(*waiting).empty());
    EXPECT_EQ(host->snapshot().peers.size(), 3u);

    host->disconnect(peers[1].id);
    runtime->runUntilIdle();
    EXPECT_EQ(b->takeNew(), std::vector<ControlMessage>{{ControlMessage::Bye{}}});
    // Phone a and the waiting phone remain, yet there is only one audio key, since the waiting
    // phone has none.
    EXPECT_EQ(host->snapshot().peers.size(), 2u);
    EXPECT_EQ(host->audioKeys().count(peers[1].id), 0u);
    EXPECT_EQ(host->audioKeys().size(), 1u);
}

TEST_F(MonitorHostTest, ForgetRemovesTheStoredKeyButLeavesTheConnection) {
    auto a = trustedPhone("iphone-a", true);
    host->forget("iphone-a");
    // Checked before the runtime runs, so forget() has to remove the key during the call and not
    // in queued work.
    EXPECT_FALSE(hostStore->longTermKey("iphone-a").has_value());
    runtime->runUntilIdle();
    // Forgetting affects the next connection only; the present one goes on with the session key it
    // already has.
    EXPECT_EQ(host->snapshot().connectedCount(), 1);
}

TEST_F(MonitorHostTest, AReleasedHostStillStopsAndSaysBye) {
    auto a = trustedPhone("iphone-a", true);
    host->stop();
    // The test's reference goes while the work queued by stop() has not run yet. That work has to
    // keep what it needs alive, or the phone would never hear the bye.
    host.reset();
    runtime->runUntilIdle();
    EXPECT_EQ(a->kinds().back(), Kind::bye);
}

}  // namespace
}  // namespace Monitor
