/*
 * Takes a link controller through activation, deactivation, shutdown and the launch of its
 * companion on virtual time, and checks what can be seen from outside: registry entries, sockets,
 * phones and the advertising state. Activation starts a sender and a listening host, whose port
 * goes into the registry at once; a heartbeat at 0.5 s and every 2 s after that refreshes the
 * entry and reads the companion's status. That status, or the lack of a fresh one, decides the
 * advertising state and whether a launch is tried. The length of an advance is therefore chosen to
 * fall before or after a certain beat.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "LinkFixture.h"
#include "Platform/foundation/Bundle.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Advertising = MonitorLinkController::Advertising;
using Kind = Monitor::ControlMessage::Kind;
using Monitor::PeerStatus;
using State = Registry::AdvertiserStatus::State;

// The state while no fresh companion status exists: false while a report is still awaited, true
// once the wait has run out or nothing could be launched.
Advertising waiting(bool launchFailed) {
    return {Advertising::WaitingForApp{launchFailed}};
}

// A directory laid out as an application bundle, optionally with a manifest.
std::filesystem::path makeBundle(const std::filesystem::path& at, const std::string& manifest) {
    std::filesystem::create_directories(at);
    // An empty manifest text writes no file at all, which is how a case gets a directory that does
    // not count as an application. The temporary stream closes at the end of the statement, so the
    // file is complete before the path is returned.
    if (!manifest.empty()) std::ofstream(at / Platform::Bundle::manifestName) << manifest;
    return at;
}

TEST_F(LinkTest, ConstructionOpensNothingWritesNothingAndStaysIdle) {
    // Thirty seconds would hold some fifteen heartbeats, so a timer started by construction alone
    // would show up in the checks below.
    advance(30);
    EXPECT_EQ(world.sockets->opened, 0);
    EXPECT_EQ(world.network->listenersMade(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.registry));
    EXPECT_TRUE(world.workspace->opened().empty());
    EXPECT_EQ(link->advertising(), Advertising{Advertising::Idle{}});
    EXPECT_FALSE(link->standbyShown());
}

TEST_F(LinkTest, ActivationStreamsListensAndRegistersTheInstanceAtOnce) {
    activate();
    EXPECT_EQ(world.sockets->opened, 1);
    ASSERT_NE(portOf(link), 0);
    // This is a copy read before any phone joins. The last check compares its audio port with the
    // one a phone is told later, so the port has to be registered without waiting for a phone.
    const auto entry = entryOf(link);
    ASSERT_TRUE(entry.has_value()) << "the listening host's change runs a heartbeat at once";
    EXPECT_EQ(entry->port, portOf(link));
    EXPECT_EQ(entry->deviceID, "mac-TEST");
    EXPECT_EQ(entry->deviceName, "Studio");
    EXPECT_EQ(entry->protocolVersion, 6);
    // Equality holds because the entry was written in the same virtual instant as the activation,
    // not at the beat half a second later.
    EXPECT_EQ(entry->updatedAt, now());
    EXPECT_FALSE(entry->standby.has_value());
    // Activation alone is not rendering: the test has put nothing into the ring, so there is no
    // render time to report.
    EXPECT_FALSE(entry->lastRenderAt.has_value());

    auto& iphone = phone();
    const auto hello = iphone.messagesOf(Kind::hello);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(std::get<Monitor::Hello>(hello[0].payload), (Monitor::Hello{6, "Studio", "1.0"}));
    const auto info = iphone.streamInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->streamID, 0u);
    EXPECT_EQ(info->sampleRate, 48000u);
    EXPECT_EQ(info->channels, 2);
    EXPECT_NE(info->udpPort, 0);
    EXPECT_FALSE(info->projectName.has_value());
    EXPECT_EQ(entry->audioPort, info->udpPort) << "the companion's web relay sends there";
}

TEST_F(LinkTest, ActivatingTwiceReplacesTheSenderAndKeepsOneHeartbeat) {
    activate();
    auto& iphone = phone();
    // The two activations are set 0.3 s apart so that two heartbeats, if both ran, would write at
    // different times. Started at the same instant they would write equal times, and the set below
    // would count them as one.
    advance(0.3);
    activate();
    EXPECT_EQ(world.sockets->opened, 2);
    EXPECT_EQ(world.sockets->closed, 1) << "the first sender stopped";
    const auto infos = iphone.messagesOf(Kind::streamInfo);
    ASSERT_EQ(infos.size(), 2u);
    const auto& first = std::get<Monitor::StreamInfo>(infos[0].payload);
    const auto& second = std::get<Monitor::StreamInfo>(infos[1].payload);
    EXPECT_NE(first.streamID, second.streamID);
    EXPECT_NE(first.udpPort, second.udpPort);

    // The entry of the first activation, then one heartbeat's five writes in 10 s; a second
    // heartbeat would double them.
    std::set<double> writes;
    // Reading every 0.1 s sees the same entry many times over, but the set keeps one value for
    // each distinct write time. The step is also shorter than the 0.3 s offset, so writes of two
    // heartbeats could not hide each other.
    for (int step = 0; step < 100; ++step) {
        advance(0.1);
        if (const auto entry = entryOf(link)) writes.insert(entry->updatedAt);
    }
    EXPECT_EQ(writes.size(), 6u);
}

TEST_F(LinkTest, DeactivationStopsTheSenderNowAndTheRestTwentySecondsLater) {
    struct Case {
        const char* name;
        std::optional<double> activateAgainAfter;
    };
    // Both cases use a link of their own and leave the fixture's link inactive, so the sockets and
    // entries seen here come from the link under test.
    for (const Case& c :
         {Case{"no new activation", std::nullopt}, Case{"activated again after 19 s", 19.0}}) {
        SCOPED_TRACE(c.name);
        auto made = makeLink();
        activate(made);
        const auto port = portOf(made);
        auto& iphone = phone("iphone-deactivate", made);
        // The counter runs on across both cases, so the check is on the difference, not on the
        // total.
        const int closedBefore = world.sockets->closed;
        made->deactivate();
        run();
        EXPECT_EQ(world.sockets->closed, closedBefore + 1) << "the sender stops at once";

        bool entryAlways = true;
        for (int halves = 1; halves <= 39; ++halves) {  // up to 19.5 s
            advance(0.5);
            // Comparing doubles with == is exact here, since multiples of 0.5 have no rounding:
            // the 38th half second is 19.0, one second before the delayed stop is due.
            if (c.activateAgainAfter && halves * 0.5 == *c.activateAgainAfter) activate(made);
            entryAlways = entryAlways && entryOf(made).has_value();
        }
        EXPECT_TRUE(entryAlways) << "the heartbeat keeps the entry fresh meanwhile";
        EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>());
        // A link activated again has a new sender, and with it an audio port, so only the case
        // that stays inactive can expect none.
        if (const auto entry = entryOf(made); entry && !c.activateAgainAfter) {
            EXPECT_FALSE(entry->audioPort.has_value()) << "no sender, no audio port";
        }

        // These 80 half seconds lead from 19.5 s to 59.5 s after the deactivation. Without a new
        // activation the stop at 20 s falls in here; with one at 19 s, a stop left over from the
        // deactivation would fire here and take the entry away, which entryAlways would remember
        // even if the entry came back.
        for (int step = 0; step < 80; ++step) {
            advance(0.5);
            entryAlways = entryAlways && entryOf(made).has_value();
        }
        if (c.activateAgainAfter) {
            EXPECT_TRUE(entryAlways) << "the entry is never removed";
            EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>());
            EXPECT_NE(made->advertising(), Advertising{Advertising::Idle{}});
        } else {
            EXPECT_FALSE(entryOf(made).has_value());
            EXPECT_EQ(made->advertising(), Advertising{Advertising::Idle{}});
            EXPECT_TRUE(iphone.status().is<PeerStatus::Closed>());
            EXPECT_EQ(world.network->listener(port), nullptr);
        }
        made->shutdown();
        run();
    }
}

TEST_F(LinkTest, AStoppedLinkStartsAgainOnTheNextActivation) {
    activate();
    link->shutdown();
    run();
    EXPECT_FALSE(entryOf(link).has_value());
    activate();
    EXPECT_NE(portOf(link), 0);
    EXPECT_TRUE(entryOf(link).has_value());
    std::set<double> writes;
    // Four seconds take in the beats at 0.5 s and 2.5 s but end before the one at 4.5 s, which
    // gives three write times together with the one at activation.
    for (int step = 0; step < 40; ++step) {
        advance(0.1);
        if (const auto entry = entryOf(link)) writes.insert(entry->updatedAt);
    }
    EXPECT_EQ(writes.size(), 3u) << "at activation, then at 0.5 s and 2.5 s: one heartbeat";
}

TEST_F(LinkTest, WithoutAListeningPortTheHeartbeatOnlySaysIdle) {
    world.network->failNextListener(Platform::NWError::posix(EADDRINUSE));
    activate();
    advance(1.0);  // the first heartbeat; the host retries its listener only after 3 s
    EXPECT_EQ(portOf(link), 0);
    // Idle, not waiting for the application, shows that the heartbeat ended before it looked for a
    // companion or tried a launch.
    EXPECT_EQ(link->advertising(), Advertising{Advertising::Idle{}});
    EXPECT_TRUE(instances().empty());
    EXPECT_TRUE(world.workspace->opened().empty());
}

TEST_F(LinkTest, WithoutAStatusTheCompanionIsLaunchedOnceAndGivenEightSeconds) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    // The fixture made the link before this line runs, so the location has to be read when a
    // launch is tried, not when the link is constructed.
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    activate();
    ASSERT_EQ(world.workspace->opened(), std::vector{app});
    EXPECT_EQ(link->advertising(), waiting(false));
    // Started by a plug-in, it leaves once no instance has been there for five minutes.
    EXPECT_EQ(world.workspace->arguments(), (std::vector<std::string>{"--idle-exit", "300"}));

    advance(8.0);  // heartbeats at 0.5, 2.5, 4.5, 6.5 s: still within the patience
    EXPECT_EQ(link->advertising(), waiting(false));
    // The patience is only judged at a beat. At 6.5 s it has not run out, and the next beat is at
    // 8.5 s, so the state changes there and not at 8.0 s exactly; 8.6 s is just past it.
    advance(0.6);
    EXPECT_EQ(link->advertising(), waiting(true));
    advance(20);
    EXPECT_EQ(world.workspace->opened().size(), 1u) << "no second launch until asked";

    link->retryAppLaunch();
    run();
    EXPECT_EQ(world.workspace->opened().size(), 2u);
    EXPECT_EQ(link->advertising(), waiting(false));

    companion.advertise();
    // The report is only noticed when a heartbeat reads the registry, so one full period has to
    // pass.
    advance(2.0);
    EXPECT_EQ(link->advertising(), (Advertising{Advertising::Advertised{"Studio"}}));
}

// A companion that crashes after it ran is started again, once for each time it goes: killed
// twice, minutes apart, it is back both times without anyone pressing the panel's button.
TEST_F(LinkTest, ACompanionThatDiesAfterReportingIsStartedAgainOncePerAbsence) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    activate();
    ASSERT_EQ(world.workspace->opened().size(), 1u);
    // The first launch came at activation, so the count of opens equals the number of the round
    // until the companion dies, and is one more afterwards: 1 then 2, 2 then 3.
    for (std::size_t death = 1; death <= 2; ++death) {
        SCOPED_TRACE(death);
        for (int i = 0; i < 90; ++i) {  // three minutes of reports
            companion.advertise();
            advance(2.0);
        }
        EXPECT_EQ(link->advertising(), (Advertising{Advertising::Advertised{"Studio"}}));
        EXPECT_EQ(world.workspace->opened().size(), death);
        // A minute holds about thirty beats without a fresh report and is far longer than the
        // eight seconds of patience, so a launch repeated at each beat or after each failed wait
        // would raise the count by more than one.
        advance(60);  // it died: its status goes stale
        EXPECT_EQ(world.workspace->opened().size(), death + 1) << "started again, once";
    }
}

TEST_F(LinkTest, AWallClockStepNeitherStretchesNorCutsTheLaunchPatience) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    for (const double step : {-3600.0, 3600.0}) {
        SCOPED_TRACE(step);
        auto made = makeLink();
        activate(made);
        // The step comes after the launch, while the patience is running. Measured on the wall
        // clock, a step of -3600 would leave about -3591 s elapsed at the 8.5 s beat and keep the
        // link waiting for an hour, while +3600 would end the wait at the first beat.
        world.runtime->stepWallClock(step);
        advance(8.0);
        EXPECT_EQ(made->advertising(), waiting(false));
        advance(0.6);
        EXPECT_EQ(made->advertising(), waiting(true));
        made->shutdown();
        run();
    }
}

TEST_F(LinkTest, TheLaunchTargetAndHowLaunchingFails) {
    const auto containing = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    const auto elsewhere = TestSupport::makeCompanionBundle(world.dir.path() / "Elsewhere.app");
    const auto notAnApp = makeBundle(world.dir.path() / "companion-tool", "");
    using OpenError = Platform::Workspace::OpenError;

    // The cases fill these fields by position, so a field added or moved here changes the meaning
    // of every row.
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> plugIn;   // the plug-in's own location
        std::optional<std::filesystem::path> appPath;  // from an old advertiser status
        bool running = false;
        std::optional<OpenError> openFails;
        std::vector<std::filesystem::path> opened;
        Advertising afterFirst;   // at the first heartbeat
        Advertising afterSecond;  // two seconds later
    };
    const auto inside = containing / "lib" / "lv2" / "kaldro-monitor.lv2";
    const Case cases[] = {
        {"the containing application",
         inside,
         std::nullopt,
         false,
         std::nullopt,
         {containing},
         waiting(false),
         waiting(false)},
        {"where the companion last ran",
         inside,
         elsewhere,
         false,
         std::nullopt,
         {elsewhere},
         waiting(false),
         waiting(false)},
        {"already running: its report is awaited",
         inside,
         std::nullopt,
         true,
         std::nullopt,
         {},
         waiting(false),
         waiting(false)},
        {"nothing to launch",
         std::nullopt,
         std::nullopt,
         false,
         std::nullopt,
         {},
         waiting(true),
         waiting(true)},
        {"not an application",
         std::nullopt,
         notAnApp,
         false,
         std::nullopt,
         {},
         waiting(true),
         waiting(true)},
        {"the desktop refuses",
         inside,
         std::nullopt,
         false,
         OpenError{OpenError::Case::launchFailed, ENOENT},
         {containing},
         waiting(false),
         waiting(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A status left by the case before would still carry its application path, and that path
        // is preferred to the containing bundle; "nothing to launch" would then find something.
        std::filesystem::remove_all(world.registry);
        if (c.appPath) {
            Registry::AdvertiserStatus old;
            old.updatedAt = now() - 3600;  // long gone: only its "appPath" counts
            old.appPath = c.appPath->string();
            ASSERT_TRUE(Registry::writeAdvertiser(old, world.registry));
        }
        world.bundleLocation = c.plugIn;
        // A new workspace starts with an empty list of opens, and it is in place before makeLink
        // collects what the link works with.
        world.workspace = std::make_shared<TestSupport::FakeWorkspace>();
        world.workspace->setRunning(
            c.running ? std::optional<std::string>("org.example.monitor.companion") : std::nullopt);
        world.workspace->failOpens(c.openFails);
        auto made = makeLink();
        activate(made);
        EXPECT_EQ(world.workspace->opened(), c.opened);
        // A refused launch still reads as waiting at first and turns into a failure by the next
        // beat, whereas a missing or unusable target is reported as failed at once.
        EXPECT_EQ(made->advertising(), c.afterFirst);
        advance(2.0);
        EXPECT_EQ(made->advertising(), c.afterSecond);
        made->shutdown();
        run();
    }
}

TEST_F(LinkTest, TheCompanionsReportBecomesTheAdvertisingState) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    // A fresh status has to be there before the first heartbeat; otherwise the link would launch
    // the companion, and the later check that nothing was opened would fail.
    companion.advertise();
    activate();
    using Entry = Registry::AdvertiserStatus::Entry;
    struct Case {
        const char* name;
        std::optional<Entry> entry;
        Advertising expected;
    };
    const Case cases[] = {
        {"not listed yet", std::nullopt, {Advertising::Registering{}}},
        {"registering",
         Entry{State::registering, std::nullopt, std::nullopt},
         {Advertising::Registering{}}},
        {"registered",
         Entry{State::registered, "Studio (2)", std::nullopt},
         {Advertising::Advertised{"Studio (2)"}}},
        {"registered without a name",
         Entry{State::registered, std::nullopt, std::nullopt},
         {Advertising::Advertised{std::nullopt}}},
        {"failed", Entry{State::failed, std::nullopt, -65570}, {Advertising::Failed{-65570}}},
        {"failed without a code",
         Entry{State::failed, std::nullopt, std::nullopt},
         {Advertising::Failed{0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::AdvertiserStatus status;
        status.updatedAt = now();
        if (c.entry) status.entries[link->instanceID()] = *c.entry;
        // A second, registered entry is there in every case, so a link that took any entry instead
        // of the one under its own identifier would show "Other".
        status.entries["SOMEONE-ELSE"] = Entry{State::registered, "Other", std::nullopt};
        ASSERT_TRUE(Registry::writeAdvertiser(status, world.registry));
        advance(2.0);
        EXPECT_EQ(link->advertising(), c.expected);
    }
    EXPECT_TRUE(world.workspace->opened().empty());
    // The last status was written 2 s before this, so it is 8 s old at the end. The wait begins
    // with the launch and not with that last report, which is why the state is not yet a failed
    // one.
    advance(6.0);  // the status went stale: the companion is launched, and awaited
    EXPECT_EQ(link->advertising(), waiting(false));
    EXPECT_EQ(world.workspace->opened(), std::vector{app});
}

TEST_F(LinkTest, WithoutARegistryDirectoryTheLinkFailsWithCodeZeroAndLaunchesNothing) {
    world.registryAvailable = false;
    world.bundleLocation = world.dir.path() / "Companion.app" / "lib" / "lv2" / "k.lv2";
    activate();
    auto& iphone = phone();
    // Five heartbeat periods pass, so the failure is shown to last and the phone to stay connected
    // through repeated beats. Code 0 is also what a companion's failure without a code gives.
    advance(10);
    EXPECT_EQ(link->advertising(), (Advertising{Advertising::Failed{0}}));
    EXPECT_TRUE(world.workspace->opened().empty());
    EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>()) << "phones are still served";
}

TEST_F(LinkTest, ANackReachesOnlyACurrentSender) {
    activate();
    auto& iphone = phone();
    const auto info = iphone.streamInfo();
    ASSERT_TRUE(info.has_value());
    // The sender stops at once but the host keeps its phones for twenty seconds, so the request
    // below arrives on a live connection for a stream that has no sender any more. The stream
    // identifier was read beforehand for that reason.
    link->deactivate();
    run();
    iphone.nack(info->streamID, {0, 1, 2});
    run();
    EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>());
}

}  // namespace
}  // namespace KALDROMonitorAU
