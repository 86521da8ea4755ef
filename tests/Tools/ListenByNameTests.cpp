// kaldro-listen finds the plug-in by its DNS-SD name. Runs inside scripts/dnssd-sandbox: the
// test publishes the plug-in's control port as the companion would, on a private daemon.
#include <cstdlib>

#include "ListenFixture.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/network/AvahiDNSSD.h"

namespace ListenTesting {
namespace {

TEST_F(ListenProgramTest, FindsThePlugInByNameAndListens) {
    ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
        << "this test needs a private Avahi daemon: run it through scripts/dnssd-sandbox";
    auto dnssd = Platform::AvahiDNSSD::make();
    ASSERT_NE(dnssd, nullptr);
    std::mutex lock;
    bool published = false;  // guarded by lock
    const auto registration = dnssd->publish(
        {"Studio K", std::string(Monitor::MonitorService::bonjourType), std::nullopt,
         Monitor::MonitorService::txtRecordData(
             {{"id", "mac-K"}, {"name", "Studio K"}, {"v", "1"}})},
        controlPort(), runtime->makeQueue("test.publish"),
        [&](const Platform::NWListener::RegistrationChange& change) {
            std::lock_guard guard(lock);
            published = change.kind == Platform::NWListener::RegistrationChange::Kind::add;
        },
        [](const Platform::NWError&) {});
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard guard(lock);
            return published;
        },
        std::chrono::seconds(20)));

    const auto run = listen({"Studio K", "--wav", (state.path() / "k.wav").string(), "--duration",
                             "2", "--timeout", "20"},
                            confirmOnPanel());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("\"pairingCode\""), std::string::npos) << run.output;

    // A name nobody uses: it says what it found instead.
    const auto missing =
        listen({"Studio Nobody", "--wav", (state.path() / "n.wav").string(), "--timeout", "3"});
    EXPECT_EQ(missing.exitCode, 4) << missing.output;
    EXPECT_NE(missing.output.find("Studio K"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace ListenTesting
