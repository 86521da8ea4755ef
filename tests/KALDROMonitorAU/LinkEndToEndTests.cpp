#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeCompanion.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "PhoneClient.h"
#include "Platform/audiounit/AUTestHost.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/WallClock.h"
#include "Platform/network/AsioNetwork.h"

namespace KALDROMonitorAU {
namespace {

using Kind = Monitor::ControlMessage::Kind;
using Platform::AUTestHost;
using TestSupport::eventually;

// The sample every frame carries: its ring position, exactly representable, so each packet
// can be checked bit for bit against the position it claims.
float signalAt(std::uint64_t frame) {
    return static_cast<float>(frame % 65536) / 65536.0f;
}

// The whole plug-in on real threads: a host renders at real-time pace into a unit whose link
// runs on its own threaded runtime and loopback sockets; a companion thread answers through a
// temporary registry; the test plays the phone.
class LinkEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto collaborators = world.collaborators();
        collaborators.runtime = runtime;
        collaborators.network = network;
        auto made =
            MonitorAudioUnit::make({Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
                                   Platform::AudioComponentInstantiationOptionsNone, collaborators);
        ASSERT_TRUE(made);
        unit = std::move(*made);
        weakLink = unit->link().weak_from_this();
        weakHost = unit->link().host();
        host = std::make_unique<AUTestHost>(*unit);
        host->setLayout(AUTestHost::stereoNonInterleaved());
        ASSERT_TRUE(host->setFormat(*Platform::AudioFormat::standard(48000, 2)));
        host->offerTransport(
            AUTestHost::TransportState{true, Platform::AUHostTransportStateMoving});
        host->offerMusical(AUTestHost::MusicalContext{});
        ASSERT_TRUE(host->allocate());
        startRendering();
        companionThread = std::thread([this] {
            TestSupport::FakeCompanion companion(world.registry, Platform::wallClockNow);
            while (!stopping) {
                companion.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    void TearDown() override {
        stopRendering();
        stopping = true;
        if (companionThread.joinable()) companionThread.join();
        phone.reset();
        host.reset();
        unit.reset();  // the link shuts down on its queue, then lets go
        EXPECT_TRUE(eventually([&] { return weakLink.expired() && weakHost.expired(); }));
        network.reset();
        runtime.reset();  // last, from this thread
    }

    // Renders 128-frame blocks at the pace of 48 kHz, the song moving with them.
    void startRendering() {
        rendering = true;
        renderThread = std::thread([this] {
            std::vector<float> left(128), right(128);
            auto next = std::chrono::steady_clock::now();
            while (rendering) {
                for (std::size_t i = 0; i < 128; ++i) {
                    left[i] = signalAt(frames + i);
                    right[i] = -left[i];
                }
                host->render(128, left.data(), right.data());
                frames += 128;
                host->transport().samplePosition += 128;
                next += std::chrono::microseconds(2667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopRendering() {
        rendering = false;
        if (renderThread.joinable()) renderThread.join();
    }

    std::uint16_t controlPort() {
        const auto snapshot = unit->link().host()->snapshot();
        const auto* listening =
            snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
        return listening ? listening->port : 0;
    }

    // The phone pairs: the six-digit code is confirmed on the plug-in's side. By default it
    // speaks security version 1 only, as a phone of the protocol's first version.
    void pair(std::int64_t securityVersion = 1, const std::string& deviceID = "iphone-e2e") {
        ASSERT_TRUE(eventually([&] { return controlPort() != 0; }));
        phone = std::make_unique<TestSupport::PhoneClient>(
            network, runtime->makeQueue("test.phone"), controlPort(), deviceID, phoneStore,
            Monitor::MonitorPeerConnection::Timing{120, 1, 8}, securityVersion);
        ASSERT_TRUE(eventually(
            [&] { return unit->link().host()->snapshot().pendingConfirmation().has_value(); }));
        const auto pending = unit->link().host()->snapshot().pendingConfirmation();
        ASSERT_TRUE(pending.has_value());
        unit->link().host()->confirm(pending->peer.id, true);
        ASSERT_TRUE(eventually([&] { return phone->isTrusted(); }));
        ASSERT_TRUE(eventually([&] { return phone->streamInfo().has_value(); }));
    }

    // `count` consecutive packets of the current stream, each checked sample for sample.
    std::vector<Monitor::AudioPacket> hear(std::size_t count) {
        std::vector<Monitor::AudioPacket> heard;
        auto lastSubscribe = std::chrono::steady_clock::now();
        phone->subscribe();
        while (heard.size() < count) {
            if (std::chrono::steady_clock::now() - lastSubscribe > std::chrono::seconds(1)) {
                phone->subscribe();  // as a phone does every second
                lastSubscribe = std::chrono::steady_clock::now();
            }
            auto packet = phone->receivePacket(std::chrono::seconds(5));
            if (!packet) break;
            if (packet->flags.contains(Monitor::AudioPacket::Flags::retransmit)) continue;
            heard.push_back(std::move(*packet));
        }
        EXPECT_EQ(heard.size(), count);
        if (heard.empty()) return heard;
        // The stream's origin is some whole packet of the ring; every sample agrees with it.
        const auto origin =
            static_cast<std::uint64_t>(heard[0].samples[0] * 65536.0f) - heard[0].samplePosition;
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < heard.size(); ++k) {
            const auto& packet = heard[k];
            EXPECT_EQ(packet.sequence, heard[0].sequence + k) << "no packet missing";
            EXPECT_EQ(packet.samplePosition, std::uint64_t{packet.sequence} * 128);
            if (packet.samples.size() != 256) {
                ++wrong;
                continue;
            }
            for (std::size_t i = 0; i < 128; ++i) {
                const float expected = signalAt(origin + packet.samplePosition + i);
                wrong +=
                    packet.samples[2 * i] != expected || packet.samples[2 * i + 1] != -expected;
            }
        }
        EXPECT_EQ(wrong, 0u) << "frames that differ from what was rendered";
        return heard;
    }

    TestSupport::LinkWorld world;
    std::shared_ptr<Platform::ThreadedRuntime> runtime =
        std::make_shared<Platform::ThreadedRuntime>(2);
    std::shared_ptr<Platform::AsioNetwork> network =
        std::make_shared<Platform::AsioNetwork>(runtime);
    std::shared_ptr<Monitor::PairingTrustStore> phoneStore =
        std::make_shared<Monitor::InMemoryPairingTrustStore>();
    std::unique_ptr<MonitorAudioUnit> unit;
    std::weak_ptr<MonitorLinkController> weakLink;
    std::weak_ptr<Monitor::MonitorHost> weakHost;
    std::unique_ptr<AUTestHost> host;
    std::unique_ptr<TestSupport::PhoneClient> phone;
    std::thread renderThread, companionThread;
    std::atomic<bool> rendering{false}, stopping{false};
    std::uint64_t frames = 0;  // render thread only, while it runs
};

TEST_F(LinkEndToEndTest, APhonePairsHearsTheMixSeesTheTransportAndCommandsTheCompanion) {
    pair();
    const auto messages = phone->messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind(), Kind::hello);
    const auto first = *phone->streamInfo();
    EXPECT_EQ(first.sampleRate, 48000u);
    EXPECT_EQ(first.channels, 2);
    ASSERT_NE(first.udpPort, 0);
    ASSERT_TRUE(eventually([&] {
        const auto transports = phone->messagesOf(Kind::transport);
        return !transports.empty() &&
               std::get<Monitor::Transport>(transports.back().payload).isPlaying;
    }));

    const auto heard = hear(400);
    ASSERT_EQ(heard.size(), 400u);

    // One packet "lost": asked for again, it comes back marked, the same to the bit.
    const auto& lost = heard[200];
    phone->nack(first.streamID, {lost.sequence});
    std::optional<Monitor::AudioPacket> resent;
    for (int i = 0; i < 2000 && !resent; ++i) {
        auto packet = phone->receivePacket(std::chrono::seconds(5));
        if (!packet) break;
        if (packet->flags.contains(Monitor::AudioPacket::Flags::retransmit)) resent = packet;
    }
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->sequence, lost.sequence);
    EXPECT_EQ(resent->samplePosition, lost.samplePosition);
    EXPECT_EQ(resent->samples, lost.samples);
    EXPECT_EQ(phone->rejectedDatagrams(), 0u);

    // "play" goes through the registry to the companion, and its result comes back.
    Monitor::TransportCommand play;
    play.id = Platform::UUID::random();
    play.action = Monitor::TransportCommand::Action::play;
    phone->command(play);
    ASSERT_TRUE(eventually([&] { return !phone->messagesOf(Kind::transportResult).empty(); }));
    EXPECT_EQ(
        std::get<Monitor::TransportResult>(phone->messagesOf(Kind::transportResult)[0].payload),
        (Monitor::TransportResult{play.id, Monitor::TransportResult::Outcome::done}));

    // New render resources: a new stream and port, which the phone subscribes to again.
    stopRendering();
    host->deallocate();
    ASSERT_TRUE(host->allocate());
    startRendering();
    ASSERT_TRUE(eventually([&] { return phone->streamInfo()->streamID != first.streamID; }));
    const auto second = *phone->streamInfo();
    EXPECT_NE(second.udpPort, first.udpPort);
    EXPECT_NE(second.udpPort, 0);
    const auto again = hear(100);
    ASSERT_EQ(again.size(), 100u);
    EXPECT_EQ(again[0].streamID, second.streamID);
}

// A phone of the first version and one of the second each pair, resume with the stored key and
// hear every frame, in the version they speak: the plug-in keeps both.
TEST_F(LinkEndToEndTest, PhonesOfEitherVersionPairResumeAndHearEveryFrame) {
    for (const std::int64_t version : {1, 2}) {
        SCOPED_TRACE(version == 1 ? "version 1" : "version 2");
        const auto device = "iphone-v" + std::to_string(version);
        pair(version, device);
        EXPECT_EQ(phone->securityVersion(), version);
        EXPECT_EQ(phone->sessionKey().has_value(), version == 1);
        EXPECT_EQ(hear(200).size(), 200u);
        phone->cancel();
        ASSERT_TRUE(eventually([&] { return unit->link().host()->snapshot().peers.empty(); }));

        phone = std::make_unique<TestSupport::PhoneClient>(
            network, runtime->makeQueue("test.phone"), controlPort(), device, phoneStore,
            Monitor::MonitorPeerConnection::Timing{120, 1, 8}, version);
        ASSERT_TRUE(eventually([&] { return phone->isTrusted(); }));
        EXPECT_EQ(phone->status(), Monitor::PeerStatus{Monitor::PeerStatus::Connected{true}});
        EXPECT_EQ(phone->securityVersion(), version);
        ASSERT_TRUE(eventually([&] { return phone->streamInfo().has_value(); }));
        EXPECT_EQ(hear(200).size(), 200u);
        EXPECT_EQ(phone->rejectedDatagrams(), 0u);
        phone->cancel();
        ASSERT_TRUE(eventually([&] { return unit->link().host()->snapshot().peers.empty(); }));
    }
}

}  // namespace
}  // namespace KALDROMonitorAU
