#pragma once

// The plug-in's sender as a phone meets it on the simulated network: a UDP socket that takes
// subscriptions, sends a test signal in packets of 128 frames as time passes, keeps what it
// sent for a while and sends it again when asked. Samples say where they belong, so a test can
// tell every frame it hears.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"

namespace TestSupport {

class SimulatedSender {
  public:
    static constexpr std::int64_t framesPerPacket = 128;

    // Never 0, exact in a float, and different for every frame and channel.
    static float sampleAt(std::uint64_t frame, std::int64_t channel) {
        return static_cast<float>((frame * 2 + static_cast<std::uint64_t>(channel)) % 4000037 + 1);
    }
    // The frame a left and right sample belong to, if they are one of ours (runs shorter than
    // 40 s: the values repeat after that).
    static std::optional<std::uint64_t> frameOf(float left, float right) {
        if (!(left >= 1) || right != left + 1) return std::nullopt;
        const auto v = static_cast<std::uint64_t>(left) - 1;
        if (v % 2 != 0) return std::nullopt;
        return v / 2;
    }

    SimulatedSender(Platform::SimulatedRuntime& runtime, Platform::SimulatedNetwork& network,
                    std::uint16_t port, Platform::SymmetricKey key, std::uint32_t streamID,
                    std::uint32_t sampleRate = 48000, std::uint8_t channels = 2)
        : runtime_(runtime),
          queue_(runtime.makeQueue("test.sender")),
          socket_(network.bindUDP(port)),
          key_(std::move(key)),
          streamID_(streamID),
          sampleRate_(sampleRate),
          channels_(channels) {
        socket_->start(queue_, [this](Platform::Bytes datagram, const Platform::NWEndpoint& from) {
            const auto subscribe = Monitor::AudioSubscribe::decode(datagram, key_);
            if (!subscribe) return;
            subscriptions.push_back(*subscribe);
            if (subscribe->kind == Monitor::AudioSubscribe::Kind::subscribe) {
                phone_ = from;
            } else {
                phone_.reset();
            }
        });
    }

    // Sends the signal in real time from now on: every packet whose last frame has been
    // "rendered" by the time of each 1 ms tick.
    void play() {
        startedAt_ = runtime_.now();
        timer_ = std::make_unique<Platform::DispatchTimer>(
            queue_, std::chrono::milliseconds(1), std::chrono::milliseconds(1),
            std::chrono::nanoseconds(0), [this] { tick(); });
    }
    void pause() { timer_.reset(); }

    // As the control connection carries a NACK: a moment later, resend what is still held.
    void nack(const std::vector<std::uint32_t>& sequences,
              std::chrono::nanoseconds delay = std::chrono::milliseconds(2)) {
        queue_->asyncAfter(delay, [this, sequences] {
            for (const auto s : sequences) {
                const auto found = held_.find(s);
                if (found == held_.end()) continue;
                auto packet = found->second;
                packet.flags = Monitor::AudioPacket::Flags::retransmit;
                ++retransmits;
                send(packet);
            }
        });
    }

    Monitor::AudioPacket packet(std::uint32_t sequence) const {
        Monitor::AudioPacket p;
        p.channels = channels_;
        p.sampleRate = sampleRate_;
        p.streamID = streamID_;
        p.sequence = sequence;
        p.samplePosition = static_cast<std::uint64_t>(sequence) * framesPerPacket;
        for (std::int64_t f = 0; f < framesPerPacket; ++f) {
            for (std::int64_t c = 0; c < channels_; ++c) {
                p.samples.push_back(sampleAt(p.samplePosition + static_cast<std::uint64_t>(f), c));
            }
        }
        return p;
    }

    // Straight to the phone, through the network's impairment.
    void send(const Monitor::AudioPacket& packet) {
        if (!phone_) return;
        socket_->sendTo(*phone_, *packet.encoded(key_));
    }
    void sendRaw(Platform::Bytes datagram) {
        if (phone_) socket_->sendTo(*phone_, std::move(datagram));
    }

    const std::optional<Platform::NWEndpoint>& phone() const { return phone_; }
    std::uint32_t nextSequence() const { return next_; }

    std::vector<Monitor::AudioSubscribe> subscriptions;
    std::uint64_t retransmits = 0;
    // How long packets stay available for resending, in packets (1 s at 48 kHz).
    std::size_t window = 375;
    // Its clock against the network's: 1.0003 renders 300 parts per million fast.
    double clockRatio = 1.0;

  private:
    void tick() {
        const auto elapsed = Platform::inSeconds(runtime_.now() - startedAt_);
        const auto rendered = static_cast<std::int64_t>(elapsed * sampleRate_ * clockRatio);
        while ((static_cast<std::int64_t>(next_) + 1) * framesPerPacket <= rendered) {
            auto p = packet(next_);
            held_[next_] = p;
            if (held_.size() > window) held_.erase(held_.begin());
            send(p);
            ++next_;
        }
    }

    Platform::SimulatedRuntime& runtime_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::shared_ptr<Platform::SimulatedUDPSocket> socket_;
    Platform::SymmetricKey key_;
    std::uint32_t streamID_;
    std::uint32_t sampleRate_;
    std::uint8_t channels_;
    std::optional<Platform::NWEndpoint> phone_;
    std::unique_ptr<Platform::DispatchTimer> timer_;
    Platform::DispatchTime startedAt_;
    std::uint32_t next_ = 0;
    std::map<std::uint32_t, Monitor::AudioPacket> held_;
};

}  // namespace TestSupport
