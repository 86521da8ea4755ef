// The real sender and the real receiver on loopback, through the impairment relay: real
// threads, sockets and clocks. A render thread feeds the sender's ring and an output thread
// reads the playback ring, both in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioSender.h"
#include "Monitor/receive/AudioReceiver.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/AsioNetwork.h"
#include "UDPRelay.h"
#include "UdpPeer.h"

namespace {

using namespace std::chrono_literals;
using Direction = KaldroRelay::UDPRelay::Direction;

float sampleAt(std::uint64_t frame, std::int64_t channel) {
    return static_cast<float>((frame * 2 + static_cast<std::uint64_t>(channel)) % 4000037 + 1);
}

// Calls `step` every `period` on its own thread until destroyed.
class Metronome {
  public:
    Metronome(std::chrono::nanoseconds period, std::function<void()> step)
        : thread_([this, period, step = std::move(step)] {
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  step();
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Metronome() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Retransmissions are spared the loss here: the receiver asks twice at most, so a loss whose
// answer is lost as well may stay lost, and this test is about every loss being asked for in
// time. The end-to-end bench measures loss in both.
TEST(ReceiverLoopback, FivePercentLossIsRecoveredInFullWithinSixtyMilliseconds) {
    const auto phone = Platform::UUID::random();
    const auto key = Platform::SymmetricKey::random();
    auto ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    Monitor::AudioSender sender(ring, 7, 48000, 2, 128, [&] {
        return Monitor::AudioSender::Keys{{phone, key}};
    });
    const auto port = sender.start();
    ASSERT_TRUE(port.has_value());

    KaldroRelay::UDPRelay::Options options;
    options.targetPort = *port;
    options.toClient.loss = 0.05;
    options.toClient.seed = 5;
    options.toTarget.seed = 6;
    options.spare = [&key](std::span<const std::uint8_t> datagram) {
        const auto packet = Monitor::AudioPacket::decode(datagram, key);
        return packet && packet->flags.contains(Monitor::AudioPacket::Flags::retransmit);
    };
    auto relay = KaldroRelay::UDPRelay::start(options);
    ASSERT_TRUE(relay) << relay.error();

    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto network = std::make_shared<Platform::AsioNetwork>(runtime);
    auto playback = std::make_shared<Monitor::PlaybackRing>(16384);
    std::mutex lock;
    std::optional<Monitor::AudioReceiver::Stats> last;  // guarded by lock
    auto receiver = Monitor::AudioReceiver::make(
        {"127.0.0.1", (*relay)->port(), 7, 48000, key, playback, 60, std::nullopt, 2000, nullptr,
         [&](std::uint32_t stream, std::vector<std::uint32_t> sequences) {
             // What the control connection would carry.
             sender.retransmit(phone, stream, sequences);
         },
         [&](const Monitor::AudioReceiver::State&, const Monitor::AudioReceiver::Stats& stats) {
             std::lock_guard guard(lock);
             last = stats;
         }},
        {runtime, network, "test"});
    receiver->start();

    std::uint64_t heard = 0, silentAfterStart = 0;
    {
        auto writer = ring->writer();
        Metronome render(5ms, [&] {
            std::vector<float> left(240), right(240);
            const auto start = writer.begin();
            for (std::uint64_t i = 0; i < 240; ++i) {
                left[i] = sampleAt(start + i, 0);
                right[i] = sampleAt(start + i, 1);
            }
            writer.copyStereo(left.data(), right.data(), 1, 240, start);
            writer.publish(start + 240);
        });
        auto reader = playback->reader();
        bool started = false;
        Metronome output(5ms, [&] {
            float left[240], right[240];
            const auto got = reader.readPlanar(left, right, 240);
            for (std::int64_t i = 0; i < got; ++i) {
                if (left[i] != 0) {
                    started = true;
                    ++heard;
                } else if (started) {
                    ++silentAfterStart;
                }
            }
        });
        std::this_thread::sleep_for(3s);  // three seconds of music, as a listener hears them
    }
    // The stream stops; wait until the last datagrams have come through.
    ASSERT_TRUE(TestSupport::eventually([&] {
        const auto before = (*relay)->delivered(Direction::toClient);
        std::this_thread::sleep_for(100ms);
        return (*relay)->delivered(Direction::toClient) == before;
    }));
    receiver->stop();
    ASSERT_TRUE(TestSupport::eventually([&] {
        std::lock_guard guard(lock);
        return last.has_value() && (*relay)->delivered(Direction::toClient) ==
                                       last->packetsReceived + last->duplicates + last->late;
    })) << "relay delivered "
        << (*relay)->delivered(Direction::toClient);
    sender.stop();

    std::lock_guard guard(lock);
    const auto counts = (*relay)->counts(Direction::toClient);
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_EQ(last->gapFrames, 0u) << "frames lost for good";
    EXPECT_EQ(last->rejected, 0u);
    EXPECT_GE(last->nacksSent, counts.dropped / 2);
    EXPECT_GT(heard, 48000u * 2);
    // Once playing, nothing was silent until the stream ended.
    EXPECT_LE(silentAfterStart, 48000u / 10);
}

}  // namespace
