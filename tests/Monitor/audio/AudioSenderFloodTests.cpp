#include <gtest/gtest.h>

#include <netinet/in.h>

#include <random>
#include <thread>

#include "AudioSenderRig.h"

using Monitor::AudioPacket;
using Monitor::AudioSubscribe;
using Platform::SymmetricKey;
using SenderTesting::SenderRig;
using TestSupport::UdpPeer;

// While a phone streams, another socket floods the sender's port with 100 000 junk datagrams:
// random lengths and bytes, the subscribe magic with bad MACs, replayed counters, and
// datagrams longer than the receive buffer. The phone still gets every block, and only the
// datagrams that no key authenticates and the stale subscribes are counted as rejected.
TEST(AudioSenderFlood, JunkNeitherStopsTheStreamNorMiscounts) {
    const auto key = *SymmetricKey::fromBytes(TestSupport::range(7, 39));
    SenderRig rig;
    rig.start();
    UdpPeer phone(AF_INET6), attacker(AF_INET);
    rig.addPhone(key);
    rig.subscribe(phone, key, 1000);
    ASSERT_TRUE(rig.waitForSubscribers(1));

    constexpr std::uint32_t blocks = 2000;
    std::vector<bool> seen(blocks, false);
    std::thread listener([&] {
        std::uint32_t received = 0;
        while (received < blocks) {
            const auto datagram = phone.receive();
            if (!datagram) return;
            const auto packet = AudioPacket::decode(*datagram, key);
            if (!packet || packet->sequence >= blocks || seen[packet->sequence]) continue;
            seen[packet->sequence] = true;
            ++received;
        }
    });

    std::mt19937 random(99);
    const auto replay =
        AudioSubscribe{AudioSubscribe::Kind::subscribe, SenderRig::stream, 3}.encoded(key);
    const auto staleUnsubscribe =
        AudioSubscribe{AudioSubscribe::Kind::unsubscribe, SenderRig::stream, 2}.encoded(key);
    std::uint64_t expectedRejections = 0;
    constexpr int total = 100000, batch = 50;
    std::vector<std::uint8_t> junk(3000);
    for (int sent = 0; sent < total;) {
        for (int i = 0; i < batch && sent < total; ++i, ++sent) {
            switch (random() % 5) {
                case 0: {  // random length and bytes, sometimes beyond the 2048-byte buffer
                    const auto length = random() % junk.size();
                    for (std::size_t b = 0; b < length; ++b)
                        junk[b] = static_cast<std::uint8_t>(random());
                    attacker.sendTo(rig.port, junk.data(), length);
                    break;
                }
                case 1: {  // the subscribe magic and 36 bytes, with a MAC nobody made: counted
                    auto forged =
                        AudioSubscribe{AudioSubscribe::Kind::subscribe, SenderRig::stream, random()}
                            .encoded(key);
                    forged[20 + random() % 16] ^= static_cast<std::uint8_t>(1 + random() % 255);
                    attacker.sendTo(rig.port, forged);
                    ++expectedRejections;
                    break;
                }
                case 2:  // a replayed subscribe with an old counter: counted
                    attacker.sendTo(rig.port, replay);
                    ++expectedRejections;
                    break;
                case 3:  // a replayed stale unsubscribe: ignored, not counted
                    attacker.sendTo(rig.port, staleUnsubscribe);
                    break;
                default: {  // 36 bytes without the magic: ignored
                    auto near = replay;
                    near[0] = 'X';
                    attacker.sendTo(rig.port, near);
                }
            }
        }
        // Wait for the batch to be taken in before the next, so the socket never overflows and
        // every datagram is judged; the phone's blocks keep coming meanwhile.
        if (!rig.waitForRejections(expectedRejections)) {
            ADD_FAILURE() << "rejections miscounted after " << sent;
            break;  // the listener still has to be joined
        }
        if (rig.ring->writtenFrames() < blocks * 128) rig.writeFrames(128);
    }
    rig.writeFrames(blocks * 128 -
                    std::min<std::uint64_t>(rig.ring->writtenFrames(), blocks * 128));
    listener.join();

    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), blocks);
    // The sender counts a packet just after handing it over: the phone may be quicker.
    EXPECT_TRUE(
        TestSupport::eventually([&] { return rig.sender->snapshot().packetsSent == blocks; }));
    const auto stats = rig.sender->snapshot();
    EXPECT_EQ(stats.rejectedSubscriptions, expectedRejections);
    EXPECT_EQ(stats.subscribers, 1);
    EXPECT_EQ(stats.packetsSent, blocks);
    EXPECT_EQ(stats.skips, 0u);
}
