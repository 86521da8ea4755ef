#include <gtest/gtest.h>

#include <cstdlib>

#include "Monitor/net/MonitorBrowser.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"

namespace Monitor {
namespace {

using Platform::NWBrowser;
using Platform::NWEndpoint;
using Platform::NWError;
using State = MonitorBrowser::State;
using Found = MonitorBrowser::Found;

NWBrowser::Result service(const std::string& name,
                          std::optional<std::map<std::string, std::string>> txt) {
    return {NWEndpoint::service(name, "_kaldro-mon._tcp", "local."), std::move(txt)};
}

struct BrowserWorld {
    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    std::shared_ptr<Platform::SimulatedNetwork> network =
        std::make_shared<Platform::SimulatedNetwork>();
    std::shared_ptr<MonitorBrowser> browser =
        MonitorBrowser::make(runtime->makeQueue("test.browser"), network);
    std::vector<std::pair<State, std::vector<Found>>> updates;

    void start() {
        browser->start([this](const State& state, const std::vector<Found>& found) {
            updates.emplace_back(state, found);
        });
        runtime->runUntilIdle();
    }
    // The platform browser made last; the test stops if there is none.
    std::shared_ptr<Platform::SimulatedBrowser> platform() {
        auto made = network->latestBrowser();
        if (!made) {
            ADD_FAILURE() << "no browser was made";
            std::abort();
        }
        return made;
    }
    void settle() { runtime->runUntilIdle(); }
    const State& state() const { return updates.back().first; }
    const std::vector<Found>& found() const { return updates.back().second; }
};

TEST(MonitorBrowser, BrowsesTheServiceTypeWithTXTAndReportsBrowsing) {
    BrowserWorld world;
    world.start();
    EXPECT_EQ(world.platform()->descriptor(),
              (NWBrowser::Descriptor{"_kaldro-mon._tcp", std::nullopt, true}));
    ASSERT_EQ(world.updates.size(), 1u);
    EXPECT_EQ(world.state().kind, State::Case::browsing);
    EXPECT_TRUE(world.found().empty());
}

TEST(MonitorBrowser, ListsHostsSortedByNameWithTheirTXTFields) {
    BrowserWorld world;
    world.start();
    world.platform()->reportResults({
        service("Studio B",
                std::map<std::string, std::string>{
                    {"id", "mac-B"}, {"name", "B"}, {"v", "6"}, {"sv", "2"}}),
        {NWEndpoint::hostPort("192.0.2.9", 5000), std::nullopt},  // not a named service
        service("Studio A", std::map<std::string, std::string>{{"id", "mac-A"}, {"v", "six"}}),
        service("Bare", std::nullopt),                                       // no DNS-SD metadata
        service("Studio A", std::map<std::string, std::string>{{"v", ""}}),  // a second result
    });
    world.settle();
    const auto& found = world.found();
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], (Found{NWEndpoint::service("Bare", "_kaldro-mon._tcp", "local."), "Bare",
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(found[1].serviceName, "Studio A");
    EXPECT_EQ(found[1].deviceID, "mac-A");
    EXPECT_EQ(found[1].protocolVersion, std::nullopt);
    EXPECT_EQ(found[2].serviceName, "Studio A");  // equal names keep their order
    EXPECT_EQ(found[2].deviceID, std::nullopt);
    EXPECT_EQ(found[3], (Found{NWEndpoint::service("Studio B", "_kaldro-mon._tcp", "local."),
                               "Studio B", "mac-B", "B", 6, 2}));
    EXPECT_EQ(found[1].securityVersion, std::nullopt);  // a host of the first version
}

TEST(MonitorBrowser, ReadsTheProtocolVersionOnlyFromADecimalInteger) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> version;
    } cases[] = {{"6", 6},
                 {"+7", 7},
                 {"-3", -3},
                 {"0012", 12},
                 {"six", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {" 6", std::nullopt},
                 {"6.0", std::nullopt},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(MonitorBrowser::parseVersion(c.text), c.version) << '"' << c.text << '"';
    }
}

TEST(MonitorBrowser, StartWhileBrowsingAnswersAtOnceWithoutASecondBrowser) {
    BrowserWorld world;
    world.start();
    world.platform()->reportResults({service("Studio", std::nullopt)});
    world.settle();
    world.start();
    EXPECT_EQ(world.network->browsersMade(), 1u);
    EXPECT_EQ(world.state().kind, State::Case::browsing);
    ASSERT_EQ(world.found().size(), 1u);
}

TEST(MonitorBrowser, BrowserReportsBecomeStates) {
    struct Case {
        const char* what;
        NWBrowser::State report;
        State expected;
        bool keepsList;
        bool keepsBrowser;
    } cases[] = {
        {"failed",
         {NWBrowser::State::Case::failed, NWError::dns(-65563)},
         {State::Case::failed, "DNS -65563"},
         false,
         false},
        {"failed, denied",
         {NWBrowser::State::Case::failed, NWError::dns(-65570)},
         {State::Case::localNetworkDenied, ""},
         false,
         false},
        {"waiting",
         {NWBrowser::State::Case::waiting, NWError::posix(50)},
         {State::Case::waiting, "POSIX 50"},
         true,
         true},
        {"waiting, denied",
         {NWBrowser::State::Case::waiting, NWError::dns(-65570)},
         {State::Case::localNetworkDenied, ""},
         true,
         true},
        {"ready",
         {NWBrowser::State::Case::ready, std::nullopt},
         {State::Case::browsing, ""},
         true,
         true},
    };
    for (const auto& c : cases) {
        BrowserWorld world;
        world.start();
        auto platform = world.platform();
        platform->reportResults({service("Studio", std::nullopt)});
        world.settle();
        platform->report(c.report);
        world.settle();
        EXPECT_EQ(world.state(), c.expected) << c.what;
        EXPECT_EQ(world.found().size(), c.keepsList ? 1u : 0u) << c.what;
        EXPECT_EQ(platform->isCancelled(), !c.keepsBrowser) << c.what;
        // A later start makes a new browser only when the old one was discarded.
        world.start();
        EXPECT_EQ(world.network->browsersMade(), c.keepsBrowser ? 1u : 2u) << c.what;
    }
}

TEST(MonitorBrowser, OtherReportsAndOldBrowsersAreIgnored) {
    BrowserWorld world;
    world.start();
    auto first = world.platform();
    first->report({NWBrowser::State::Case::setup, std::nullopt});
    world.settle();
    EXPECT_EQ(world.updates.size(), 1u);  // no callback for other states

    first->report({NWBrowser::State::Case::failed, NWError::dns(-65537)});
    world.settle();
    world.start();
    const auto count = world.updates.size();
    first->reportResults({service("Stale", std::nullopt)});
    world.settle();
    EXPECT_EQ(world.updates.size(), count);
}

TEST(MonitorBrowser, StopReportsStoppedWithAnEmptyList) {
    BrowserWorld world;
    world.start();
    auto platform = world.platform();
    platform->reportResults({service("Studio", std::nullopt)});
    world.settle();
    world.browser->stop();
    world.settle();
    EXPECT_EQ(world.state().kind, State::Case::stopped);
    EXPECT_TRUE(world.found().empty());
    EXPECT_TRUE(platform->isCancelled());
}

}  // namespace
}  // namespace Monitor
