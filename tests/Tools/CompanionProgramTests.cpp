// The companion program in its bundle, as plug-ins meet it: two whole plug-in instances on real
// threads and sockets find no companion and launch it from the build's application bundle; it
// announces them on the private Avahi daemon of scripts/dnssd-sandbox and carries a phone's
// commands out on a private JACK server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "JackServer.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "Monitor/net/MonitorBrowser.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "PhoneClient.h"
#include "Platform/audiounit/AUTestHost.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/WallClock.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AvahiDNSSD.h"
#include "TemporaryDirectory.h"

// Handed to posix_spawn, so that the companion started directly inherits the test's environment.
extern char** environ;

namespace KALDROMonitorAU {
namespace {

using Kind = Monitor::ControlMessage::Kind;
using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;
using Advertising = MonitorLinkController::Advertising;
using Platform::AUTestHost;
using TestSupport::eventually;
using namespace std::chrono_literals;

// One plug-in instance: the unit in a test host that renders silence at real-time pace.
struct Instance {
    // Leaves early when a step fails: without a unit `unit` stays null, and without a format or
    // buffers no thread is started. The test checks `unit` itself.
    Instance(MonitorLinkController::Collaborators collaborators) {
        auto made = MonitorAudioUnit::make({Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
                                           Platform::AudioComponentInstantiationOptionsNone,
                                           std::move(collaborators));
        if (!made) return;
        unit = std::move(*made);
        host = std::make_unique<AUTestHost>(*unit);
        host->setLayout(AUTestHost::stereoNonInterleaved());
        if (!host->setFormat(*Platform::AudioFormat::standard(48000, 2)) || !host->allocate()) {
            return;
        }
        // Set before the thread starts, or its loop could see false and end at once.
        rendering = true;
        thread = std::thread([this] {
            std::vector<float> left(128), right(128);
            auto next = std::chrono::steady_clock::now();
            while (rendering) {
                host->render(128, left.data(), right.data());
                // 128 frames at 48000 Hz last 2.667 ms. The next time is counted from the last
                // planned one, so the time spent rendering does not add up to a drift.
                next += std::chrono::microseconds(2667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The order matters: the render thread uses the host, and the host refers to the unit. So the
    // thread ends first, then the host goes, then the link gets up to five seconds to stop, and
    // the unit goes last.
    ~Instance() {
        rendering = false;
        if (thread.joinable()) thread.join();
        host.reset();
        if (unit) {
            auto& link = unit->link();
            link.shutdown();
            link.waitUntilStopped(5s);
        }
        unit.reset();
    }
    Advertising advertising() const { return unit->link().advertising(); }
    std::uint16_t controlPort() const {
        const auto snapshot = unit->link().host()->snapshot();
        const auto* listening =
            snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
        // 0 means that the host is not listening yet; pair() polls until it changes.
        return listening ? listening->port : 0;
    }

    std::unique_ptr<MonitorAudioUnit> unit;
    std::unique_ptr<AUTestHost> host;
    std::thread thread;
    // Written by the test's thread and read by the render thread, hence atomic.
    std::atomic<bool> rendering{false};
};

// A JACK client of the test's own that reads the transport.
class TransportProbe {
  public:
    // The options make JACK connect to the server of this name and fail if it is not running,
    // instead of starting one. After a failure client_ is null.
    explicit TransportProbe(const std::string& server) {
        jack_status_t status{};
        client_ =
            jack_client_open("transport-probe", JackOptions(JackNoStartServer | JackServerName),
                             &status, server.c_str());
        if (client_ != nullptr) jack_activate(client_);
    }
    ~TransportProbe() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    // To be checked before rolling() and seconds(), which pass the client to JACK without looking
    // at it.
    bool open() const { return client_ != nullptr; }
    bool rolling() const {
        jack_position_t position{};
        // Only the rolling state counts. JACK may report a starting state first while clients get
        // ready, so the test polls for this.
        return jack_transport_query(client_, &position) == JackTransportRolling;
    }
    double seconds() const {
        jack_position_t position{};
        jack_transport_query(client_, &position);
        // Frames divided by the rate: 1440000 frames at 48000 Hz are 30 seconds. A rate of 0 gives
        // 0 instead of a division by zero.
        return position.frame_rate == 0 ? 0 : double(position.frame) / position.frame_rate;
    }

  private:
    jack_client_t* client_ = nullptr;
};

// Gives the test a private JACK server, a registry in a temporary directory, and a real runtime,
// network and workspace. The plug-in instances run in this process; the companion is a separate
// one that learns of the registry and the server through the environment.
class CompanionProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion in SetUp skips the test body, but TearDown still runs and must cope
        // with members that were never filled.
        ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
            << "this test needs a private Avahi daemon: run it through scripts/dnssd-sandbox";
        ASSERT_FALSE(jack.error()) << *jack.error();
        // What the launched companion inherits: the test's registry and JACK server.
        ::setenv("KALDRO_MONITOR_CONTAINER", world.dir.path().c_str(), 1);
        ::setenv("JACK_DEFAULT_SERVER", jack.name().c_str(), 1);
        // With this workspace a launch starts a real process.
        world.realWorkspace = workspace;
        // Tells the plug-in that it lies inside the built application, the one whose companion it
        // is to launch.
        world.bundleLocation =
            std::filesystem::path(KALDRO_APP_PATH) / "Contents" / "PlugIns" / "kaldro-monitor.lv2";
    }
    // The phone and the instances go before the companion is stopped, so that no plug-in is left
    // to ask for a new one. The network was built on the runtime and is released before it.
    void TearDown() override {
        phone.reset();
        instances.clear();
        browser.reset();
        // The companion leaves on SIGTERM, withdrawing what it announced.
        for (const auto& app : workspace->runningApplications(KALDRO_APP_IDENTIFIER))
            ::kill(app.processIdentifier, SIGTERM);
        // The companion is a child of this process, and asking for running applications also reaps
        // children that have ended.
        EXPECT_TRUE(eventually(
            [&] { return workspace->runningApplications(KALDRO_APP_IDENTIFIER).empty(); }, 10s))
            << "the companion is still running";
        network.reset();
        runtime.reset();
    }

    // Starts from the test world's collaborators and swaps in the fixture's real runtime and
    // network, which the instances share.
    MonitorLinkController::Collaborators collaborators() {
        auto made = world.collaborators();
        made.runtime = runtime;
        made.network = network;
        made.identifierPrefix = "";  // the build's: the built companion's identifier follows it
        // In seconds: short enough for the test to wait for the companion leaving on its own.
        made.companionIdleExit = 6;
        return made;
    }

    // Returns a copy made under the lock, because the browser's callback replaces the list from a
    // runtime thread.
    std::vector<Monitor::MonitorBrowser::Found> found() {
        std::lock_guard guard(lock);
        return services;
    }

    // Takes the phone through pairing step by step: the host listens, the phone connects, the host
    // holds a peer to confirm, the confirmation makes the phone trusted. Each step needs the one
    // before. A failed ASSERT here returns from this method only, and the calling test goes on.
    void pair(Instance& instance) {
        ASSERT_TRUE(eventually([&] { return instance.controlPort() != 0; }));
        // The trust store is new and in memory, so the phone begins without any earlier pairing.
        // The fixture keeps one phone: pairing again would replace it.
        phone = std::make_unique<TestSupport::PhoneClient>(
            network, runtime->makeQueue("test.phone"), instance.controlPort(), "phone-c",
            std::make_shared<Monitor::InMemoryPairingTrustStore>());
        auto& host = *instance.unit->link().host();
        ASSERT_TRUE(eventually([&] { return host.snapshot().pendingConfirmation().has_value(); }));
        host.confirm(host.snapshot().pendingConfirmation()->peer.id, true);
        ASSERT_TRUE(eventually([&] { return phone->isTrusted(); }));
    }

    // Sends a command and waits for its result.
    std::optional<Outcome> command(Action action, std::optional<double> seconds = std::nullopt,
                                   std::chrono::seconds patience = 10s) {
        Monitor::TransportCommand sent;
        // A fresh id ties the answer to this command. The loop below looks through the results the
        // phone has received, and without the id it could take an earlier command's outcome for
        // this one's.
        sent.id = Platform::UUID::random();
        sent.action = action;
        sent.seconds = seconds;
        phone->command(sent);
        std::optional<Outcome> outcome;
        eventually(
            [&] {
                for (const auto& message : phone->messagesOf(Kind::transportResult)) {
                    const auto& result = std::get<Monitor::TransportResult>(message.payload);
                    if (result.id == sent.id) outcome = result.outcome;
                }
                return outcome.has_value();
            },
            patience);
        // Empty when no result came in time, which then fails the caller's comparison with an
        // expected outcome.
        return outcome;
    }

    TestSupport::JackServer jack;
    TestSupport::LinkWorld world;
    std::shared_ptr<Platform::SystemWorkspace> workspace =
        std::make_shared<Platform::SystemWorkspace>();
    std::shared_ptr<Platform::ThreadedRuntime> runtime =
        std::make_shared<Platform::ThreadedRuntime>(2);
    // Declared after the runtime because its initialiser uses it, and members are initialised in
    // order of declaration.
    std::shared_ptr<Platform::AsioNetwork> network =
        std::make_shared<Platform::AsioNetwork>(runtime, Platform::AvahiDNSSD::make());
    // Held by pointer since an instance cannot be moved: its thread works on `this`.
    std::vector<std::unique_ptr<Instance>> instances;
    std::shared_ptr<Monitor::MonitorBrowser> browser;
    std::unique_ptr<TestSupport::PhoneClient> phone;
    // The browser's callback uses the lock and the list, which are declared after the browser and
    // would be destroyed first. TearDown therefore releases the browser before that.
    std::mutex lock;
    std::vector<Monitor::MonitorBrowser::Found> services;  // guarded by lock
};

TEST_F(CompanionProgramTest, LaunchedByThePlugInItAnnouncesBothInstancesAndDrivesJACK) {
    std::vector<Advertising> seen;  // the first instance's advertising, as the panel sees it
    instances.push_back(std::make_unique<Instance>(collaborators()));
    ASSERT_NE(instances[0]->unit, nullptr);
    // Polls until the instance is advertised. For the first instance it also records each state it
    // passes through, leaving out repeats, so `seen` ends with the advertised state.
    const auto advertised = [&](Instance& instance) {
        return eventually(
            [&] {
                // Read once, so that the state recorded and the state tested are the same even if
                // it changes in between.
                const auto now = instance.advertising();
                if (&instance == instances[0].get() && (seen.empty() || seen.back() != now))
                    seen.push_back(now);
                return now.is<Advertising::Advertised>();
            },
            20s);
    };
    ASSERT_TRUE(advertised(*instances[0])) << "the companion was not launched or did not report";
    // As the panel shows it: waiting for the launched companion, then named. Registering shows
    // in between only when a heartbeat falls inside it: the daemon may finish first.
    const auto at = [&](const Advertising& state) {
        // The position at which a state was first seen, or seen.size() if it never was, which is
        // greater than `named`.
        return std::find(seen.begin(), seen.end(), state) - seen.begin();
    };
    const auto named = static_cast<std::ptrdiff_t>(seen.size()) - 1;
    const auto waiting = at({Advertising::WaitingForApp{false}});
    // With waiting, registering, advertised the positions are 0, 1 and 2. If registering was
    // missed, `named` is 1 and its position comes out as 2, so the inner check is skipped. A
    // missed waiting state fails here.
    EXPECT_LT(waiting, named);
    if (const auto registering = at({Advertising::Registering{}}); registering < named) {
        EXPECT_LT(waiting, registering);
    }
    const auto firstName = instances[0]->advertising().as<Advertising::Advertised>()->name;
    ASSERT_TRUE(firstName.has_value());
    EXPECT_EQ(workspace->runningApplications(KALDRO_APP_IDENTIFIER).size(), 1u);

    // A second instance finds the companion running and is announced under another name.
    instances.push_back(std::make_unique<Instance>(collaborators()));
    ASSERT_TRUE(advertised(*instances[1]));
    EXPECT_NE(instances[1]->advertising().as<Advertising::Advertised>()->name, firstName);
    EXPECT_EQ(workspace->runningApplications(KALDRO_APP_IDENTIFIER).size(), 1u);

    // Phones find both, with the plug-in's TXT fields.
    browser = Monitor::MonitorBrowser::make(runtime->makeQueue("test.browse"), network);
    // Each call brings the whole list, not a change to it, so the old one is simply replaced.
    browser->start([&](const Monitor::MonitorBrowser::State&,
                       const std::vector<Monitor::MonitorBrowser::Found>& now) {
        std::lock_guard guard(lock);
        services = now;
    });
    ASSERT_TRUE(eventually([&] { return found().size() == 2; }, 10s));
    for (const auto& service : found()) {
        EXPECT_EQ(service.deviceID, "mac-TEST");
        EXPECT_EQ(service.deviceName, "Studio");
        EXPECT_EQ(service.protocolVersion, 6);
    }

    // Play, seek and stop move JACK's transport; a loop is answered truthfully.
    pair(*instances[0]);
    TransportProbe probe(jack.name());
    ASSERT_TRUE(probe.open());
    EXPECT_EQ(command(Action::play), Outcome::done);
    // The result is the companion's word; the transport is read from JACK by a client of the
    // test's own, which shows that the command took effect.
    EXPECT_TRUE(eventually([&] { return probe.rolling(); }, 5s));
    EXPECT_EQ(command(Action::seek, 30.0), Outcome::done);
    // The transport is still rolling, so the position has moved on past 30 by the time it is read.
    EXPECT_TRUE(eventually([&] { return probe.seconds() >= 30.0; }, 5s)) << probe.seconds();
    EXPECT_EQ(command(Action::stop), Outcome::done);
    EXPECT_TRUE(eventually([&] { return !probe.rolling(); }, 5s));
    // JACK's transport has no loop to switch on, so the honest answer is that nothing was applied.
    EXPECT_EQ(command(Action::loopOn), Outcome::notApplied);

    // A damaged command file is taken away, and the next command still works.
    const auto commands = world.registry / "commands";
    // The temporary stream closes the file at the end of this statement. Its text is cut off and
    // cannot be read as JSON.
    std::ofstream(commands / (Platform::UUID::random().uuidString() + ".json")) << "{ damaged";
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(commands); }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            // The status is read against the present time and may be absent, so it is tested
            // before its trouble list. The list must hold this one line and nothing else.
            const auto status =
                Monitor::MonitorRegistry::readAdvertiser(world.registry, Platform::wallClockNow());
            return status && status->trouble ==
                                 std::vector<std::string>{
                                     "1 command file(s) were damaged or stale and are dropped"};
        },
        5s))
        << "the dropped file is reported in the status";
    EXPECT_EQ(command(Action::play), Outcome::done);

    // An instance that goes away is withdrawn within 10 s.
    instances.pop_back();
    EXPECT_TRUE(eventually([&] { return found().size() == 1; }, 10s));

    // Started by a plug-in, the companion leaves once no instance has been there for its idle
    // time (six seconds here, five minutes as the plug-in launches it).
    instances.clear();
    // No signal is sent here: the 20 seconds cover the idle time of six and the companion's own
    // way out.
    EXPECT_TRUE(eventually(
        [&] { return workspace->runningApplications(KALDRO_APP_IDENTIFIER).empty(); }, 20s));
}

const std::string companionProgram =
    std::string(KALDRO_APP_PATH) + "/Contents/MacOS/kaldro-companion";

// A command line's exit status and what it wrote.
std::pair<int, std::string> runToEnd(const std::string& command) {
    // The command goes through a shell, so paths in it must be quoted by the caller. Standard
    // error is joined to the output. The code is -1 if the command could not be run or did not
    // exit normally.
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot run " + command};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Waits for the command to end; the output has been read to its end by then, so the command
    // cannot be stuck writing.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Whether some process holds the lock on `path`.
bool locked(const std::filesystem::path& path) {
    // Opened without O_CREAT: a missing file counts as not locked, and asking does not create it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The lock belongs to the opened file and not to the path, so this fresh opening competes with
    // the holder's. LOCK_NB makes a taken lock fail at once instead of waiting. A free one is held
    // only until the close below.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return taken;
}

TEST(CompanionProgram, ServesARegistryAloneEvenWhenItsDirectoryIsMadeAgain) {
    TestSupport::TemporaryDirectory dir;
    const auto registry = dir.path() / "Monitor";
    std::filesystem::create_directories(registry);
    const std::string registryText = registry.string();
    const char* argv[] = {companionProgram.c_str(), "--registry", registryText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path() / "first.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t first = 0;
    ASSERT_EQ(::posix_spawn(&first, argv[0], &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    const auto lockFile = registry / "companion.lock";
    ASSERT_TRUE(eventually([&] { return locked(lockFile); }, 10s));

    const auto second = "'" + companionProgram + "' --registry '" + registryText + "'";
    auto [code, said] = runToEnd(second);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said,
              "kaldro-companion: another companion already serves \"" + registryText + "\"\n");

    // Removed and made again, as a plug-in does: the first one locks it anew. The running
    // companion may be writing a file in it meanwhile, which removing then trips over.
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code error;
            std::filesystem::remove_all(registry, error);
            return !error;
        },
        10s));
    std::filesystem::create_directories(registry);
    EXPECT_TRUE(eventually([&] { return locked(lockFile); }, 10s));
    std::tie(code, said) = runToEnd(second);
    EXPECT_EQ(code, 0);
    EXPECT_NE(said.find("already serves"), std::string::npos) << said;

    ::kill(first, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace KALDROMonitorAU
