// The monitor browser on the real DNS-SD backend, against the private daemon of
// scripts/dnssd-sandbox: what the companion publishes is what a listener finds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>

#include "Monitor/net/MonitorBrowser.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AvahiDNSSD.h"
#include "UdpPeer.h"

extern char** environ;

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

// `avahi-publish` with `arguments`, for as long as it lives: records no library would publish
// (malformed TXT strings, a service whose host has no address yet).
class Published {
  public:
    explicit Published(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "avahi-publish");
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "avahi-publish", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Published() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    bool started() const { return pid_ != 0; }

  private:
    pid_t pid_ = 0;
};

struct Watch {
    std::mutex lock;
    std::vector<MonitorBrowser::Found> found;  // guarded by lock
    std::optional<MonitorBrowser::Found> named(const std::string& name) {
        std::lock_guard guard(lock);
        for (const auto& f : found) {
            if (f.serviceName == name) return f;
        }
        return std::nullopt;
    }
};

// TXT records as a stranger may write them give the fields the rules give: a key without "="
// has an empty value, the first of repeated keys counts, a version that is not a decimal
// integer is absent, long and non-UTF-8 values arrive as they are.
TEST(MonitorBrowserOverAvahi, MalformedTXTRecordsGiveTheFieldsTheRulesGive) {
    ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
        << "this test needs a private Avahi daemon: run it through scripts/dnssd-sandbox";
    const std::string longName = "name=" + std::string(250, 'x');  // 255 bytes, the most
    Published first({"-s", "Odd One", std::string(MonitorService::bonjourType), "41201", "id",
                     "id=second", "v=6x", "=empty"});
    Published second({"-s", "Odd Two", std::string(MonitorService::bonjourType), "41202", longName,
                      "v=+6", "id=\xff\xfe", "name=later"});
    ASSERT_TRUE(first.started() && second.started()) << "avahi-publish is missing";
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto network = std::make_shared<Platform::AsioNetwork>(runtime, Platform::AvahiDNSSD::make());
    // Shared with the browser's callback, which may come after the test has ended.
    const auto shared = std::make_shared<Watch>();
    auto& watch = *shared;
    auto browser = MonitorBrowser::make(runtime->makeQueue("test.browse"), network);
    browser->start([shared](const State&, const std::vector<MonitorBrowser::Found>& f) {
        std::lock_guard guard(shared->lock);
        shared->found = f;
    });
    ASSERT_TRUE(eventually(
        [&] {
            const auto one = watch.named("Odd One"), two = watch.named("Odd Two");
            return one && one->deviceID && two && two->deviceID;
        },
        std::chrono::seconds(20)));
    const auto one = *watch.named("Odd One");
    EXPECT_EQ(one.deviceID, "");
    EXPECT_EQ(one.deviceName, std::nullopt);
    EXPECT_EQ(one.protocolVersion, std::nullopt);
    const auto two = *watch.named("Odd Two");
    EXPECT_EQ(two.deviceID, "\xff\xfe");
    EXPECT_EQ(two.deviceName, std::string(250, 'x'));
    EXPECT_EQ(two.protocolVersion, 6);
    browser->stop();
}

// A service whose resolution fails (its host has no address yet) is listed without its fields
// at first, and gets them once a later try succeeds: it is not left without them until it goes.
TEST(MonitorBrowserOverAvahi, AResolutionThatFailsIsTriedAgainAndSucceedsLater) {
    ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
        << "this test needs a private Avahi daemon: run it through scripts/dnssd-sandbox";
    Published service({"-s", "-H", "kaldro-late.local", "Late",
                       std::string(MonitorService::bonjourType), "41203", "id=mac-late", "v=6"});
    ASSERT_TRUE(service.started()) << "avahi-publish is missing";
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(2);
    auto network = std::make_shared<Platform::AsioNetwork>(runtime, Platform::AvahiDNSSD::make());
    // Shared with the browser's callback, which may come after the test has ended.
    const auto shared = std::make_shared<Watch>();
    auto& watch = *shared;
    auto browser = MonitorBrowser::make(runtime->makeQueue("test.browse"), network);
    browser->start([shared](const State&, const std::vector<MonitorBrowser::Found>& f) {
        std::lock_guard guard(shared->lock);
        shared->found = f;
    });
    ASSERT_TRUE(
        eventually([&] { return watch.named("Late").has_value(); }, std::chrono::seconds(30)))
        << "listed once its resolution has failed";
    EXPECT_EQ(watch.named("Late")->deviceID, std::nullopt);
    Published address({"-a", "kaldro-late.local", "192.0.2.77"});
    EXPECT_TRUE(eventually([&] { return watch.named("Late")->deviceID == "mac-late"; },
                           std::chrono::seconds(30)));
    browser->stop();
}

}  // namespace
}  // namespace Monitor
