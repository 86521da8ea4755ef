/*
 * Lets the sender tests feed audio into a ring, play the phones' side over UDP and check the
 * packets that come back. Audio goes from writeFrames() into the ring and through the sender to a
 * phone's socket, where expectPacket() recomputes the samples it should carry. The sender calls
 * back into the rig for the time and the keys, so the clock is atomic and the keys sit behind a
 * lock. start() must come before subscribe(), because the port is 0 until then.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Hex.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioSender.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "UdpPeer.h"

namespace SenderTesting {

// Gives each frame and channel its own whole number, 1793 for frame 896 of channel 1. The mask
// keeps it below 2^24, where a float holds every integer exactly; the pattern repeats after
// 8388608 frames.
inline float sampleAt(std::uint64_t frame, std::int64_t channel) {
    return static_cast<float>((frame * 2 + static_cast<std::uint64_t>(channel)) & 0xFFFFFF);
}

// Two phones' session keys.
inline const Platform::SymmetricKey keyA =
    *Platform::SymmetricKey::fromBytes(TestSupport::range(1, 33));
inline const Platform::SymmetricKey keyB =
    *Platform::SymmetricKey::fromBytes(TestSupport::range(2, 34));

// A ring, a sender over it with a steppable clock, and the phones' keys.
struct SenderRig {
    static constexpr std::uint32_t stream = 0x5EED;

    std::shared_ptr<Monitor::AudioRing> ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    std::mutex keysLock;
    Monitor::AudioSender::Keys keys;  // guarded by keysLock
    std::atomic<double> clock{1000.0};
    // Declared after the ring, keys and clock, so it is destroyed before them; its callbacks reach
    // into this object.
    std::unique_ptr<Monitor::AudioSender> sender;
    std::uint16_t port = 0;

    // `adjust` may replace the sender's options (its system calls, say) before it is made.
    explicit SenderRig(std::uint64_t initialFrames = 0, std::int64_t framesPerPacket = 128,
                       const std::function<void(Monitor::AudioSender::Options&)>& adjust = {}) {
        // Runs before the sender exists, so the sender can start on a ring already in use: with
        // 1000 frames and 128 per packet its base is frame 896, the last packet boundary.
        writeFrames(initialFrames);
        Monitor::AudioSender::Options options;
        options.now = [this] { return clock.load(); };
        if (adjust) adjust(options);
        sender = std::make_unique<Monitor::AudioSender>(
            ring, stream, 48000, 2, framesPerPacket,
            [this] {
                // The lambda returns a copy made while the lock is held, so the caller can go
                // through the keys while a test adds or removes one.
                std::lock_guard<std::mutex> hold(keysLock);
                return keys;
            },
            options);
    }

    void start() {
        const auto started = sender->start();
        if (!started) throw std::runtime_error("sender did not start");
        port = *started;
    }

    Platform::UUID addPhone(const Platform::SymmetricKey& key) {
        const auto id = Platform::UUID::random();
        std::lock_guard<std::mutex> hold(keysLock);
        keys.insert_or_assign(id, key);
        return id;
    }

    // As when the phone's control connection closes: the host no longer has its key.
    void removePhone(const Platform::UUID& id) {
        std::lock_guard<std::mutex> hold(keysLock);
        keys.erase(id);
    }

    // Writes `frames` frames of the pattern in render cycles of at most 4096 frames.
    void writeFrames(std::uint64_t frames) {
        auto writer = ring->writer();
        std::vector<float> left(4096), right(4096);
        // The samples follow the absolute position, so the split does not alter them. 15360 frames
        // become three cycles of 4096 and one of 3072.
        while (frames > 0) {
            const auto count = std::min<std::uint64_t>(frames, 4096);
            const auto start = writer.begin();
            for (std::uint64_t i = 0; i < count; ++i) {
                left[i] = sampleAt(start + i, 0);
                right[i] = sampleAt(start + i, 1);
            }
            writer.copyStereo(left.data(), right.data(), 1, static_cast<std::int64_t>(count),
                              start);
            writer.publish(start + count);
            frames -= count;
        }
    }

    // Only sends; a caller has to wait for the effect with one of the two functions below. Neither
    // key nor counter is checked here, so tests can send unknown keys and repeated counters.
    void subscribe(const TestSupport::UdpPeer& phone, const Platform::SymmetricKey& key,
                   std::uint64_t counter,
                   Monitor::AudioSubscribe::Kind kind = Monitor::AudioSubscribe::Kind::subscribe,
                   std::uint32_t streamID = stream) const {
        phone.sendTo(port, Monitor::AudioSubscribe{kind, streamID, counter}.encoded(key));
    }

    bool waitForSubscribers(std::int64_t count) const {
        return TestSupport::eventually([&] { return sender->snapshot().subscribers == count; });
    }
    bool waitForRejections(std::uint64_t count) const {
        return TestSupport::eventually(
            [&] { return sender->snapshot().rejectedSubscriptions == count; });
    }

    // Receives the next packet and checks it against the ring: MAC under `key`, sequence,
    // position and samples. Returns the packet.
    Monitor::AudioPacket expectPacket(const TestSupport::UdpPeer& phone,
                                      const Platform::SymmetricKey& key,
                                      std::uint32_t sequence) const {
        const auto datagram = phone.receive();
        EXPECT_TRUE(datagram.has_value()) << "no packet " << sequence;
        // A gtest ASSERT cannot be used in a function that returns a value, so after the failed
        // EXPECT a default packet is returned by hand.
        if (!datagram) return {};
        const auto packet = Monitor::AudioPacket::decode(*datagram, key);
        EXPECT_TRUE(packet.has_value()) << "packet " << sequence << " does not authenticate";
        if (!packet) return {};
        EXPECT_EQ(packet->sequence, sequence);
        EXPECT_EQ(packet->streamID, stream);
        EXPECT_EQ(packet->sampleRate, 48000u);
        EXPECT_EQ(packet->channels, 2);
        const auto frames = static_cast<std::uint64_t>(sender->framesPerPacket());
        EXPECT_EQ(packet->samplePosition, std::uint64_t{sequence} * frames);
        // Packet positions count from the sender's base: with base 896 and 128 frames per packet,
        // packet 1 has position 128 and holds ring frames 1024 to 1151.
        const auto first = sender->baseFrame() + packet->samplePosition;
        std::vector<float> expected;
        for (std::uint64_t i = 0; i < frames; ++i) {
            expected.push_back(sampleAt(first + i, 0));
            expected.push_back(sampleAt(first + i, 1));
        }
        EXPECT_EQ(packet->samples, expected) << "packet " << sequence;
        return *packet;
    }
};

}  // namespace SenderTesting
