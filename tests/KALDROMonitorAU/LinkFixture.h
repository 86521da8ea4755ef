#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <type_traits>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include "FakeCompanion.h"
#include "KALDROMonitorAU/MonitorLinkController.h"
#include "LinkWorld.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioRingWriter.h"
#include "Monitor/audio/TransportTap.h"
#include "Monitor/audio/TransportTapWriter.h"
#include "PhoneClient.h"

namespace KALDROMonitorAU {

inline void PrintTo(const MonitorLinkController::Advertising& advertising, std::ostream* out) {
    using Advertising = MonitorLinkController::Advertising;
    std::visit(
        [out](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, Advertising::Idle>) *out << "idle";
            if constexpr (std::is_same_v<Case, Advertising::Registering>) *out << "registering";
            if constexpr (std::is_same_v<Case, Advertising::Advertised>)
                *out << "advertised(" << c.name.value_or("nil") << ")";
            if constexpr (std::is_same_v<Case, Advertising::WaitingForApp>)
                *out << "waitingForApp(" << c.launchFailed << ")";
            if constexpr (std::is_same_v<Case, Advertising::Failed>)
                *out << "failed(" << c.code << ")";
        },
        advertising.value);
}

// One render cycle's transport, as the host reports it.
struct LinkCycle {
    bool playing = true;
    bool cycling = false;
    bool recording = false;
    double tempo = 120;
    std::int64_t numerator = 4;
    std::int64_t denominator = 4;
};

// What one unit's render thread writes for its link: a ring and a tap, fed silence with the
// transport of each cycle.
struct LinkFeed {
    std::shared_ptr<Monitor::AudioRing> ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    std::shared_ptr<Monitor::TransportTap> tap = std::make_shared<Monitor::TransportTap>();
    Monitor::AudioRingWriter ringWriter = ring->writer();
    Monitor::TransportTapWriter tapWriter = tap->writer();
    std::int64_t songSample = 0;

    // One render cycle of `frames` frames: published to the ring, sampled by the tap, the song
    // position moving on while playing.
    void render(std::int64_t frames, const LinkCycle& cycle) {
        const auto at = ringWriter.begin();
        ringWriter.copySilence(0, frames, at);
        ringWriter.copySilence(1, frames, at);
        ringWriter.publish(at + static_cast<std::uint64_t>(frames));
        tapWriter.record(at, songSample, cycle.playing, cycle.cycling, cycle.recording, frames,
                         cycle.tempo, cycle.numerator, cycle.denominator);
        if (cycle.playing) songSample += frames;
    }
};

// A link controller on virtual time: a temporary registry with a fake companion the test
// drives by hand, phones on the simulated network, and a ring and tap the test renders into
// as a host's render thread would.
class LinkTest : public ::testing::Test {
  protected:
    using Link = MonitorLinkController;
    using Instance = Monitor::MonitorRegistry::Instance;
    static constexpr double rate = 48000;

    using Cycle = LinkCycle;

    ~LinkTest() override {
        phones.clear();
        for (const auto& made : links) made->shutdown();
        world.runtime->runUntilIdle();
    }

    std::shared_ptr<Link> makeLink() {
        links.push_back(Link::make(world.collaborators()));
        return links.back();
    }

    void run() { world.runtime->runUntilIdle(); }
    void advance(double seconds) { world.runtime->advance(seconds); }
    double now() const { return world.runtime->wallNow(); }

    void activate(const std::shared_ptr<Link>& which, LinkFeed& from) {
        which->activate(2, from.ring, from.tap, rate);
        run();
    }
    void activate(const std::shared_ptr<Link>& which) { activate(which, feed); }
    void activate() { activate(link); }

    static std::uint16_t portOf(const std::shared_ptr<Link>& which) {
        const auto snapshot = which->host()->snapshot();
        const auto* listening =
            snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
        return listening ? listening->port : 0;
    }

    // A phone whose key both sides stored earlier: it resumes without a code.
    TestSupport::PhoneClient& phone(const std::string& deviceID,
                                    const std::shared_ptr<Link>& which) {
        const auto key = Platform::SymmetricKey::random();
        EXPECT_TRUE(world.trustStore->save(key, deviceID));
        auto store = std::make_shared<Monitor::InMemoryPairingTrustStore>();
        EXPECT_TRUE(store->save(key, "mac-TEST"));
        phones.push_back(std::make_unique<TestSupport::PhoneClient>(
            world.network, phoneQueue, portOf(which), deviceID, store));
        run();
        EXPECT_TRUE(phones.back()->isTrusted()) << deviceID << " did not resume";
        return *phones.back();
    }
    TestSupport::PhoneClient& phone(const std::string& deviceID = "iphone-1") {
        return phone(deviceID, link);
    }

    void render(std::int64_t frames, Cycle cycle = {}) { feed.render(frames, cycle); }

    // Renders 10 ms blocks into each of `feeds` while `seconds` of virtual time pass.
    void renderFor(double seconds, std::initializer_list<LinkFeed*> feeds, Cycle cycle = {}) {
        for (double done = 0; done < seconds - 1e-9; done += 0.01) {
            for (auto* each : feeds) each->render(480, cycle);
            advance(0.01);
        }
    }
    void renderFor(double seconds, Cycle cycle = {}) { renderFor(seconds, {&feed}, cycle); }

    std::vector<Instance> instances() const {
        return Monitor::MonitorRegistry::readInstances(world.registry, now());
    }
    std::optional<Instance> entryOf(const std::shared_ptr<Link>& which) const {
        for (const auto& instance : instances()) {
            if (instance.instanceID == which->instanceID()) return instance;
        }
        return std::nullopt;
    }

    TestSupport::LinkWorld world;
    std::vector<std::shared_ptr<Link>> links;
    std::shared_ptr<Link> link = makeLink();
    LinkFeed feed;
    const std::shared_ptr<Monitor::AudioRing>& ring = feed.ring;
    std::int64_t& songSample = feed.songSample;
    TestSupport::FakeCompanion companion{world.registry, [this] { return now(); }};
    std::shared_ptr<Platform::DispatchQueue> phoneQueue = world.runtime->makeQueue("test.phones");
    std::vector<std::unique_ptr<TestSupport::PhoneClient>> phones;
};

}  // namespace KALDROMonitorAU
