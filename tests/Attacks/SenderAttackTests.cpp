// A stranger on the network against the audio sender: a captured datagram or a flood of
// requests must not turn the stream against anyone.
#include <gtest/gtest.h>

#include "AudioSenderRig.h"

namespace {

using Monitor::AudioSubscribe;
using SenderTesting::keyA;
using SenderTesting::SenderRig;
using TestSupport::UdpPeer;

// A rig whose phone's control connection comes from 127.0.0.1.
struct GuardedRig : SenderRig {
    GuardedRig()
        : SenderRig(0, 128, [this](Monitor::AudioSender::Options& options) {
              options.hosts = [this] {
                  std::lock_guard<std::mutex> hold(keysLock);
                  std::map<Platform::UUID, std::string> hosts;
                  for (const auto& [peer, key] : keys) hosts[peer] = "127.0.0.1";
                  return hosts;
              };
          }) {}
};

// Replayed later, a subscribe the phone once sent is stale, whether its subscription lapsed or
// ended; sent from another address, it is refused. The sender then sends nothing.
TEST(SenderAttack, AReplayedOrForwardedSubscribeSendsNothing) {
    GuardedRig rig;
    rig.start();
    UdpPeer phone(AF_INET), elsewhere(AF_INET6);
    rig.addPhone(keyA);
    const auto captured = AudioSubscribe{AudioSubscribe::Kind::subscribe, SenderRig::stream, 5};

    rig.subscribe(phone, keyA, 5);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.subscribe(phone, keyA, 6, AudioSubscribe::Kind::unsubscribe);
    ASSERT_TRUE(rig.waitForSubscribers(0));
    phone.sendTo(rig.port, captured.encoded(keyA));
    ASSERT_TRUE(rig.waitForRejections(1)) << "replayed after an unsubscribe";

    rig.subscribe(phone, keyA, 7);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.clock = rig.clock + 7.0;  // the subscription lapses and is pruned
    rig.writeFrames(128);
    ASSERT_TRUE(rig.waitForSubscribers(0));
    phone.sendTo(rig.port, captured.encoded(keyA));
    ASSERT_TRUE(rig.waitForRejections(2)) << "replayed after a lapse";

    rig.subscribe(elsewhere, keyA, 8);  // from ::1, not the control connection's address
    ASSERT_TRUE(rig.waitForRejections(3)) << "sent from another address";

    while (phone.receive(std::chrono::milliseconds(50))) {
    }
    const auto sent = rig.sender->snapshot().packetsSent;
    rig.writeFrames(128 * 20);
    EXPECT_FALSE(phone.receive(std::chrono::milliseconds(200)));
    EXPECT_FALSE(elsewhere.receiveNow());
    EXPECT_EQ(rig.sender->snapshot().packetsSent, sent);
    EXPECT_EQ(rig.sender->snapshot().subscribers, 0);
}

// One NACK naming a sequence 64 times resends it once; a flood of NACKs resends no more than
// the cap and counts the rest.
TEST(SenderAttack, NacksResendEachSequenceOnceAndNoMoreThanTheCap) {
    SenderRig rig;
    rig.start();
    UdpPeer phone(AF_INET);
    const auto peer = rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.writeFrames(400 * 128);
    while (phone.receive(std::chrono::milliseconds(100))) {
    }

    const std::vector<std::uint32_t> same(64, 10);
    rig.sender->retransmit(peer, SenderRig::stream, same);
    EXPECT_EQ(rig.sender->snapshot().retransmitsSent, 1u);
    rig.expectPacket(phone, keyA, 10);
    EXPECT_FALSE(phone.receive(std::chrono::milliseconds(50)));

    // The stream's rate is 375 packets a second; a second's worth may be asked at once.
    std::vector<std::uint32_t> many(64);
    for (std::uint32_t request = 0; request < 100; ++request) {
        for (std::uint32_t i = 0; i < 64; ++i) many[i] = (request * 64u + i) % 400u;
        rig.sender->retransmit(peer, SenderRig::stream, many);
    }
    const auto flooded = rig.sender->snapshot();
    EXPECT_LE(flooded.retransmitsSent, 375u);
    EXPECT_EQ(flooded.retransmitsSent + flooded.retransmitsDropped, 1u + 6400u);

    // The allowance comes back at the stream's rate.
    rig.clock = rig.clock + 0.1;
    rig.sender->retransmit(peer, SenderRig::stream, many);
    EXPECT_LE(rig.sender->snapshot().retransmitsSent - flooded.retransmitsSent, 38u);
    EXPECT_GE(rig.sender->snapshot().retransmitsSent - flooded.retransmitsSent, 37u);
}

}  // namespace
