// The monitor browser on the real DNS-SD backend, against the private daemon of
// scripts/dnssd-sandbox: what the companion publishes is what a listener finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "Monitor/net/MonitorBrowser.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AvahiDNSSD.h"
#include "UdpPeer.h"

namespace Monitor {
namespace {

using TestSupport::eventually;
using State = MonitorBrowser::State;

TEST(MonitorBrowserOverAvahi, FindsPublishedHostsSortedWithTheirFieldsAndWaitsWithoutTheDaemon) {
    ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
        << "this test needs a private Avahi daemon: run it through scripts/dnssd-sandbox";
    const char* start = std::getenv("KALDRO_AVAHI_START");
    ASSERT_NE(start, nullptr);
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto queue = runtime->makeQueue("test.browse");
    auto publisher = Platform::AvahiDNSSD::make();
    auto network = std::make_shared<Platform::AsioNetwork>(runtime, Platform::AvahiDNSSD::make());
    ASSERT_NE(publisher, nullptr);

    const auto publish = [&](const std::string& name, const std::string& id, std::uint16_t port) {
        return publisher->publish(
            {name, std::string(MonitorService::bonjourType), std::nullopt,
             MonitorService::txtRecordData({{"id", id}, {"name", name}, {"v", "6"}})},
            port, queue, [](const Platform::NWListener::RegistrationChange&) {},
            [](const Platform::NWError&) {});
    };
    const auto b = publish("Studio B", "mac-B", 41101);
    const auto a = publish("Studio A", "mac-A", 41102);

    std::mutex lock;
    State state;                               // guarded by lock
    std::vector<MonitorBrowser::Found> found;  // guarded by lock
    auto browser = MonitorBrowser::make(queue, network);
    browser->start([&](const State& s, const std::vector<MonitorBrowser::Found>& f) {
        std::lock_guard guard(lock);
        state = s;
        found = f;
    });
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard guard(lock);
            return found.size() == 2;
        },
        std::chrono::seconds(20)));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(state.kind, State::Case::browsing);
        EXPECT_EQ(found[0].serviceName, "Studio A");
        EXPECT_EQ(found[0].deviceID, "mac-A");
        EXPECT_EQ(found[0].deviceName, "Studio A");
        EXPECT_EQ(found[0].protocolVersion, 6);
        EXPECT_EQ(found[1].serviceName, "Studio B");
        EXPECT_NE(found[1].endpoint.asService(), nullptr);
    }

    ASSERT_EQ(std::system("avahi-daemon --kill"), 0);
    const bool waited = eventually(
        [&] {
            std::lock_guard guard(lock);
            return state == State{State::Case::waiting, "DNS -65563"};
        },
        std::chrono::seconds(20));
    // The next tests need their daemon, whatever happened here.
    ASSERT_TRUE(eventually([&] { return std::system("avahi-daemon --check 2>/dev/null") != 0; },
                           std::chrono::seconds(20)));
    ASSERT_EQ(std::system(start), 0);
    EXPECT_TRUE(waited) << "the browser did not wait for the daemon";
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard guard(lock);
            return state.kind == State::Case::browsing && found.size() == 2;
        },
        std::chrono::seconds(20)));
    browser->stop();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return state.kind == State::Case::stopped && found.empty();
    }));
}

}  // namespace
}  // namespace Monitor
