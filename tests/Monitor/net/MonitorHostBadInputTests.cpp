#include <gtest/gtest.h>

#include <random>

#include "Monitor/net/MonitorService.h"
#include "SimulatedHostFixture.h"

namespace Monitor {
namespace {

using Kind = ControlMessage::Kind;
using TestSupport::PeerRecorder;
using TestSupport::ScriptedPeer;

// Misbehaving phones next to a well-behaved one: each may only end its own connection.
class MonitorHostBadInputTest : public SimulatedHostTest {
  protected:
    void SetUp() override {
        SimulatedHostTest::SetUp();
        // The well-behaved phone is a real guest connection, so it keeps pinging.
        auto store = std::make_shared<InMemoryPairingTrustStore>();
        const auto key = Platform::SymmetricKey::random();
        ASSERT_TRUE(hostStore->save(key, "iphone-good"));
        ASSERT_TRUE(store->save(key, hostID));
        good = std::make_shared<MonitorPeerConnection>(
            dial(), PairingCoordinator::Role::guest,
            PairingHandshake("iphone-good", "Good", "ios", 1), store, phoneQueue,
            MonitorPeerConnection::Timing{}, goodEvents.handler());
        good->start();
        runtime->runUntilIdle();
        ASSERT_EQ(goodEvents.status(), PeerStatus{PeerStatus::Connected{true}});
        goodID = host->snapshot().peers.front().id;
    }

    // The good phone is still there, alone, and still hears what the host broadcasts.
    void expectGoodPhoneServed() {
        const auto peers = host->snapshot().peers;
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers.front().id, goodID);
        EXPECT_EQ(host->audioKeys().size(), 1u);
        const auto heard = goodEvents.messages().size();
        ControlMessage::Playhead playhead;
        // The bar is the count heard so far, so repeated calls in one test broadcast different
        // playheads and an older message cannot satisfy the check below.
        playhead.bar = static_cast<std::int64_t>(heard);
        host->broadcast({playhead});
        runtime->runUntilIdle();
        ASSERT_EQ(goodEvents.messages().size(), heard + 1);
        EXPECT_EQ(goodEvents.messages().back(), ControlMessage{playhead});
        EXPECT_EQ(goodEvents.status(), PeerStatus{PeerStatus::Connected{true}});
    }

    PeerRecorder goodEvents;
    std::shared_ptr<MonitorPeerConnection> good;
    Platform::UUID goodID;
};

// Puts a four-byte length, highest byte first, before the text. The shifts are 24, 16, 8 and 0, so
// 300 bytes of text give 00 00 01 2C. The text itself is not checked, which lets the rows below
// wrap invalid JSON in a correct frame.
Platform::Bytes frameOf(const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    Platform::Bytes bytes(4 + text.size());
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::copy(text.begin(), text.end(), bytes.begin() + 4);
    return bytes;
}

TEST_F(MonitorHostBadInputTest, UnreadableBytesEndOnlyTheirOwnConnectionWithoutBye) {
    std::mt19937 random(20261216);
    Platform::Bytes noise(4096);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    noise[0] = 0x7F;  // whatever follows, the length says more than a frame may hold
    const std::vector<std::pair<const char*, Platform::Bytes>> rows{
        {"random bytes", noise},
        {"4 GB length", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"65537 bytes", {0x00, 0x01, 0x00, 0x01}},
        {"garbage JSON", frameOf("{{{{ not json")},
        {"not an object", frameOf("[1,2,3]")},
        {"unknown type", frameOf(R"({"type":"shout"})")},
        {"not UTF-8", frameOf("{\"type\":\"\xFF\xFE\"}")},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        auto bad = silentPhone();
        ASSERT_EQ(host->snapshot().peers.size(), 2u);
        bad->sendBytes(bytes);
        runtime->runUntilIdle();
        EXPECT_TRUE(bad->ended());
        // Nothing: the host's offer answers one, and no "bye" follows a framing error.
        EXPECT_EQ(bad->kinds(), std::vector<Kind>{});
        expectGoodPhoneServed();
    }
}

TEST_F(MonitorHostBadInputTest, RandomStreamsNeverOutliveThePairingTimeout) {
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto bad = silentPhone();
        // Short frames of random content with plausible lengths, then random bytes.
        for (int i = 0; i < 8; ++i) {
            Platform::Bytes chunk(random() % 64 + 1);
            for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
            // Both branches matter: a framed chunk reaches the message decoder, while a raw one
            // has its first bytes read as a length. Such a length may announce more than ever
            // arrives, and then only the time-out ends the connection.
            bad->sendBytes(random() % 2 ? frameOf(std::string(chunk.begin(), chunk.end())) : chunk);
        }
        runtime->advance(121.0);
        EXPECT_TRUE(bad->ended());
        expectGoodPhoneServed();
    }
}

// Bytes keep arriving, but no offer is complete by the offer deadline.
TEST_F(MonitorHostBadInputTest, APhoneTricklingOneBytePerSecondTimesOutWithBye) {
    auto slow = silentPhone();
    const ControlMessage offerMessage{PairingHandshake("iphone-slow", "Slow", "ios", 1).offer()};
    const auto offer = ControlFramer::frame(offerMessage).value();
    for (int second = 0; second < 9; ++second) {
        slow->sendBytes(Platform::Bytes(1, offer[static_cast<std::size_t>(second) % offer.size()]));
        runtime->advance(1.0);
    }
    EXPECT_FALSE(slow->ended());
    EXPECT_EQ(host->snapshot().peers.size(), 2u);
    runtime->advance(1.5);
    EXPECT_TRUE(slow->ended());
    EXPECT_EQ(slow->kinds().back(), Kind::bye);
    expectGoodPhoneServed();
}

TEST_F(MonitorHostBadInputTest, AThousandConnectAndDropsLeaveNothingBehind) {
    for (int i = 0; i < 1000; ++i) {
        auto dropper = silentPhone();
        dropper->cancel();
        // Running the queues in each round lets the host handle one drop before the next phone
        // connects, so the droppers never pile up in its slots.
        runtime->runUntilIdle();
    }
    expectGoodPhoneServed();
    // Their pairing timers went with them: only the good phone's two heartbeats remain.
    runtime->advance(121.0);
    expectGoodPhoneServed();
    EXPECT_EQ(runtime->pendingCount(), 2u);
}

}  // namespace
}  // namespace Monitor
