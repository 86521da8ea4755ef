#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "AudioSenderRig.h"

using Monitor::AudioPacket;
using Monitor::AudioSender;
using Monitor::AudioSubscribe;
using SenderTesting::keyA;
using SenderTesting::keyB;
using SenderTesting::SenderRig;
using TestSupport::UdpPeer;

// Every test here plays the phone over IPv4 (an IPv4-mapped peer) and over IPv6.
class AudioSenderTest : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Loopback, AudioSenderTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& family) {
                             return family.param == AF_INET ? "IPv4" : "IPv6";
                         });

TEST_P(AudioSenderTest, StreamsFromTheBaseAsSoonAsABlockIsComplete) {
    SenderRig rig(1000);
    rig.start();
    EXPECT_EQ(rig.sender->baseFrame(), 896u);
    UdpPeer phone(GetParam());
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));

    rig.writeFrames(24);  // the ring reaches 1024: frames 896…1023 are complete
    const auto first = rig.expectPacket(phone, keyA, 0);
    EXPECT_EQ(first.flags, AudioPacket::Flags::streamStart);
    rig.writeFrames(512);  // one render cycle: a burst of four packets
    for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
        EXPECT_EQ(rig.expectPacket(phone, keyA, sequence).flags, AudioPacket::Flags{});
    }
    ASSERT_TRUE(TestSupport::eventually([&] { return rig.sender->snapshot().packetsSent == 5; }));
    const auto stats = rig.sender->snapshot();
    EXPECT_EQ(stats.retransmitsSent + stats.sendFailures + stats.skips, 0u);
}

TEST_P(AudioSenderTest, CountersMustGrowAndRefreshesMoveTheDestination) {
    SenderRig rig;
    rig.start();
    UdpPeer phone(GetParam()), moved(GetParam());
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 5);
    ASSERT_TRUE(rig.waitForSubscribers(1));

    rig.subscribe(moved, keyA, 5);  // a replay of the same counter, from elsewhere
    ASSERT_TRUE(rig.waitForRejections(1));
    rig.writeFrames(128);
    rig.expectPacket(phone, keyA, 0);

    rig.subscribe(moved, keyA, 6);  // newer than 5: the destination moves
    rig.subscribe(phone, keyA, 6, AudioSubscribe::Kind::unsubscribe);  // stale: ignored
    rig.subscribe(moved, keyA, 4);                                     // stale: counted
    ASSERT_TRUE(rig.waitForRejections(2));
    EXPECT_EQ(rig.sender->snapshot().subscribers, 1);
    rig.writeFrames(128);
    rig.expectPacket(moved, keyA, 1);
    EXPECT_FALSE(phone.receiveNow());

    rig.subscribe(moved, keyA, 7, AudioSubscribe::Kind::unsubscribe);
    ASSERT_TRUE(rig.waitForSubscribers(0));
    EXPECT_EQ(rig.sender->snapshot().rejectedSubscriptions, 2u);
}

TEST_P(AudioSenderTest, SubscriptionsThatNoKeyAuthenticatesForThisStreamAreCounted) {
    SenderRig rig;
    rig.start();
    UdpPeer phone(GetParam());
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1, AudioSubscribe::Kind::subscribe, SenderRig::stream + 1);
    rig.subscribe(phone, keyB, 1);                                     // nobody's key
    rig.subscribe(phone, keyB, 2, AudioSubscribe::Kind::unsubscribe);  // either kind
    ASSERT_TRUE(rig.waitForRejections(3));
    EXPECT_EQ(rig.sender->snapshot().subscribers, 0);

    const std::uint8_t junk[36] = {'K', 'L', 'D', 'X'};  // no magic: not even counted
    phone.sendTo(rig.port, junk, sizeof junk);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    EXPECT_EQ(rig.sender->snapshot().rejectedSubscriptions, 3u);
}

TEST_P(AudioSenderTest, EachPhoneGetsPacketsOnlyItsOwnKeyAuthenticates) {
    SenderRig rig;
    rig.start();
    UdpPeer phoneA(GetParam()), phoneB(GetParam());
    rig.addPhone(keyA);
    rig.addPhone(keyB);
    rig.subscribe(phoneA, keyA, 1);
    rig.subscribe(phoneB, keyB, 1);
    ASSERT_TRUE(rig.waitForSubscribers(2));
    rig.writeFrames(1024);
    for (std::uint32_t sequence = 0; sequence < 8; ++sequence) {
        rig.expectPacket(phoneA, keyA, sequence);
        const auto datagram = phoneB.receive();
        ASSERT_TRUE(datagram);
        const auto withOtherKey = AudioPacket::decode(*datagram, keyA);
        ASSERT_FALSE(withOtherKey);
        EXPECT_EQ(withOtherKey.error().kind, AudioPacket::DecodeError::Case::badAuthentication);
        EXPECT_EQ(AudioPacket::decode(*datagram, keyB)->sequence, sequence);
    }
}

TEST_P(AudioSenderTest, RetransmitsAtMost64AndOnlyWhatTheRingStillHolds) {
    SenderRig rig;
    rig.start();
    UdpPeer phone(GetParam());
    const auto peer = rig.addPhone(keyA);
    const auto stranger = Platform::UUID::random();
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.writeFrames(120 * 128);
    for (std::uint32_t sequence = 0; sequence < 120; ++sequence)
        rig.expectPacket(phone, keyA, sequence);

    std::vector<std::uint32_t> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 0u);
    rig.sender->retransmit(peer, SenderRig::stream, hundred);
    EXPECT_EQ(rig.sender->snapshot().retransmitsSent, 64u);
    for (std::uint32_t sequence = 0; sequence < 64; ++sequence) {
        EXPECT_EQ(rig.expectPacket(phone, keyA, sequence).flags,
                  AudioPacket::Flags::retransmit |
                      (sequence == 0 ? AudioPacket::Flags::streamStart : AudioPacket::Flags{}));
    }

    // Not yet written, another stream, a phone that is not subscribed: nothing is sent.
    const std::uint32_t notYet[] = {120, 4000};
    const std::uint32_t recent[] = {119};
    rig.sender->retransmit(peer, SenderRig::stream, notYet);
    rig.sender->retransmit(peer, SenderRig::stream + 1, recent);
    rig.sender->retransmit(stranger, SenderRig::stream, recent);
    EXPECT_EQ(rig.sender->snapshot().retransmitsSent, 64u);
    EXPECT_FALSE(phone.receiveNow());

    // Once the ring has moved on by more than its window, block 0 is gone.
    rig.writeFrames(70000);
    const std::uint32_t old[] = {0, 1};
    rig.sender->retransmit(peer, SenderRig::stream, old);
    EXPECT_EQ(rig.sender->snapshot().retransmitsSent, 64u);
}

TEST(AudioSender, APhoneThatStopsRefreshingIsDroppedOnlyAfterFiveSeconds) {
    SenderRig rig;
    rig.start();
    UdpPeer quiet(AF_INET6), witness(AF_INET6);
    rig.addPhone(keyA);
    rig.addPhone(keyB);
    rig.subscribe(quiet, keyA, 1);
    rig.subscribe(witness, keyB, 1);
    ASSERT_TRUE(rig.waitForSubscribers(2));
    // A packet out proves the send thread runs and took its first prune time at the start.
    rig.writeFrames(128);
    rig.expectPacket(witness, keyB, 0);
    rig.expectPacket(quiet, keyA, 0);

    // Exactly 5 s after the quiet phone's subscribe: a prune pass runs and keeps it. The prune
    // ends the pass that sent a block, so two more blocks prove it has happened.
    rig.clock = rig.clock + 5.0;
    for (std::uint32_t sequence = 1; sequence <= 2; ++sequence) {
        rig.writeFrames(128);
        rig.expectPacket(witness, keyB, sequence);
        rig.expectPacket(quiet, keyA, sequence);
    }
    EXPECT_EQ(rig.sender->snapshot().subscribers, 2);

    rig.subscribe(witness, keyB, 2);  // the witness refreshes, the quiet phone does not
    ASSERT_TRUE(TestSupport::eventually([&] {
        rig.subscribe(witness, keyB, 2);  // a replay, counted once the refresh is in
        return rig.sender->snapshot().rejectedSubscriptions > 0;
    }));
    rig.clock = rig.clock + 1.1;  // 6.1 s after the quiet phone's last subscribe
    ASSERT_TRUE(rig.waitForSubscribers(1));

    rig.writeFrames(256);
    rig.expectPacket(witness, keyB, 3);
    rig.expectPacket(witness, keyB, 4);  // by now block 3 went to every subscriber
    EXPECT_FALSE(quiet.receiveNow());
}

TEST(AudioSender, BlocksAreReadEvenWithoutSubscribers) {
    SenderRig rig;
    rig.start();
    rig.writeFrames(10 * 128);
    UdpPeer phone(AF_INET);
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.writeFrames(128);
    // The sender went on without anyone listening: the phone gets what is current when it
    // arrives (block 10, or a few before it if the send thread was slower), nothing skipped.
    std::uint64_t received = 0;
    for (;;) {
        const auto datagram = phone.receive();
        ASSERT_TRUE(datagram);
        const auto packet = AudioPacket::decode(*datagram, keyA);
        ASSERT_TRUE(packet);
        ++received;
        if (packet->sequence == 10) break;
    }
    ASSERT_TRUE(
        TestSupport::eventually([&] { return rig.sender->snapshot().packetsSent == received; }));
    EXPECT_EQ(rig.sender->snapshot(), (AudioSender::Stats{received, 0, 0, 0, 1, 0}));
}

TEST(AudioSender, ThreadsAreNamedAfterTheirLabels) {
    SenderRig rig;
    rig.start();
    auto named = [](const std::string& wanted) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == wanted) return true;
        }
        return false;
    };
    // Each thread names itself as it starts.
    EXPECT_TRUE(
        TestSupport::eventually([&] { return named("monitor.send") && named("subscribe"); }));
}

TEST(AudioSender, FallingAWindowBehindJumpsOnceToHalfAWindowBehind) {
    SenderRig rig;
    rig.start();
    UdpPeer phone(AF_INET);
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    // 70000 frames published at once: more than the readable window ahead of the sender.
    auto writer = rig.ring->writer();
    writer.publish(writer.begin() + 70000);
    const auto jumped = (70000 - 61440 / 2) / 128 * 128;
    const auto packet = AudioPacket::decode(*phone.receive(), keyA);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->samplePosition, static_cast<std::uint64_t>(jumped));
    EXPECT_EQ(rig.sender->snapshot().skips, 1u);
}

TEST(AudioSender, StartStopAndPorts) {
    SenderRig idle;
    idle.sender->stop();  // never started: returns at once
    EXPECT_EQ(idle.sender->snapshot(), AudioSender::Stats{});

    SenderRig rig;
    rig.start();
    EXPECT_EQ(rig.sender->start().value(), rig.port);  // again: the same port
    UdpPeer phone(AF_INET);
    rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.sender->stop();
    rig.sender->stop();
    EXPECT_EQ(rig.sender->snapshot().subscribers, 0);

    // The socket is closed: its port can be bound again.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(rig.port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(AudioSender, ChannelsAreLimitedByTheRing) {
    const auto mono = std::make_shared<Monitor::AudioRing>(1, 8192);
    const auto stereo = std::make_shared<Monitor::AudioRing>(2, 8192);
    EXPECT_EQ(AudioSender(mono, 1, 48000, 2, 128, {}).channels(), 1);
    EXPECT_EQ(AudioSender(stereo, 1, 48000, 0, 128, {}).channels(), 1);
    EXPECT_EQ(AudioSender(stereo, 1, 48000, 5, 128, {}).channels(), 2);
}

TEST(AudioSenderDeathTest, FramesPerPacketOutside1To256StopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto ring = std::make_shared<Monitor::AudioRing>(2, 8192);
    EXPECT_DEATH(AudioSender(ring, 1, 48000, 2, 0, {}), "frames per packet");
    EXPECT_DEATH(AudioSender(ring, 1, 48000, 2, 257, {}), "frames per packet");
}
