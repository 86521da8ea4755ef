/*
 * Puts a link among broken surroundings and checks that it goes on serving its phones and reports
 * the right advertising state. The first two tests spoil the registry's paths and files, the next
 * two start real companion processes through `Platform::SystemWorkspace`, and the last floods the
 * link with commands. The surroundings are prepared before the link is activated; after that
 * `advance` moves time, and the outcome is read from `advertising()` and from the messages the
 * phones received. Tests that make their own link shut it down and call `run()`, so that its
 * remaining work is done before the next case changes `world`.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "LinkFixture.h"
#include "Platform/foundation/Bundle.h"
#include "Platform/workspace/Workspace.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Advertising = MonitorLinkController::Advertising;
using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;
using Kind = Monitor::ControlMessage::Kind;
using Monitor::PeerStatus;

Advertising waiting(bool launchFailed) {
    return {Advertising::WaitingForApp{launchFailed}};
}

// Makes the parent folders first, so a test can name a file in a registry that does not exist yet.
// If one of those parents is a regular file, `create_directories` throws and the test fails there.
// An existing file is replaced, and binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& file, const std::string& contents) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
}

// Adds each comparison as 0 or 1. `std::get` would throw if a message of this kind held another
// payload, so a mix-up fails the test instead of being miscounted.
std::size_t resultsFor(const TestSupport::PhoneClient& phone, Outcome outcome) {
    std::size_t count = 0;
    for (const auto& message : phone.messagesOf(Kind::transportResult)) {
        count += std::get<Monitor::TransportResult>(message.payload).outcome == outcome;
    }
    return count;
}

// A new random id for each call keeps the answers to repeated commands apart.
Monitor::TransportCommand play() {
    Monitor::TransportCommand command;
    command.id = Platform::UUID::random();
    command.action = Action::play;
    return command;
}

TEST_F(LinkTest, ARegistryThatCannotBeWrittenLeavesTheLinkWaitingAndServing) {
    // `name` is also a path component: each case gets its own registry below it, so one spoiled
    // tree cannot affect the next.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    const Case cases[] = {
        {"the directory is a file", [](const auto& registry) { writeFile(registry, "x"); }},
        {"its parent is a file",
         [](const auto& registry) { writeFile(registry.parent_path(), "x"); }},
        {"its folders are files",
         [](const auto& registry) {
             // Here the registry directory itself is usable, but nothing can be created below
             // these four names because they are regular files.
             for (const char* name : {"instances", "commands", "results", "trackOverviews"}) {
                 writeFile(registry / name, "x");
             }
             writeFile(registry / "advertiser.json", "{}");
         }},
    };
    // The app folder exists but holds neither manifest nor executable, so a launch can be asked
    // for and no companion ever reports back.
    const auto app = world.dir.path() / "apps" / "Companion.app";
    std::filesystem::create_directories(app);
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.registry = world.dir.path() / c.name / "container" / "Monitor";
        c.spoil(world.registry);
        auto made = makeLink();
        activate(made);
        auto& iphone = phone(std::string("iphone-") + c.name, made);
        advance(10);
        EXPECT_EQ(made->advertising(), waiting(true)) << "launched once, never heard from";
        EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>());
        EXPECT_FALSE(iphone.messagesOf(Kind::hello).empty());
        iphone.command(play());
        run();
        // No time passes between the command and this check, so the answer cannot come from a
        // time-out.
        EXPECT_EQ(resultsFor(iphone, Outcome::appNotResponding), 1u) << "at once: no mailbox";
        made->shutdown();
        run();
    }
}

TEST_F(LinkTest, DamagedAndOversizedRegistryFilesCountAsAbsent) {
    // 9 << 20 is 9 437 184 bytes of spaces. With "{}" behind them, song.json is still well-formed
    // JSON, so only its size can rule it out.
    const std::string oversized(9u << 20, ' ');
    writeFile(world.registry / "advertiser.json", R"({"updatedAt": "soon", "entries": 7})");
    writeFile(world.registry / "song.json", oversized + "{}");
    writeFile(world.registry / "overview.json", "\x01\x02garbage");
    writeFile(world.registry / "instances" / "BROKEN.json", "{\"instanceID\": ");
    writeFile(world.registry / "instances" / "HUGE.json", oversized);
    // The path resolves to escape.json in the registry itself, beside the `instances` folder and
    // not in it.
    writeFile(world.registry / "instances" / "../escape.json", "{}");
    writeFile(world.registry / "results" / "NOT-A-UUID.json", "[]");
    writeFile(world.registry / "trackOverviews" / "x.json", "null");
    activate();
    auto& iphone = phone();
    advance(10);
    EXPECT_EQ(link->advertising(), waiting(true));
    const auto mine = entryOf(link);
    ASSERT_TRUE(mine.has_value()) << "the entry is written beside the damaged ones";
    // BROKEN.json and HUGE.json lie in the same folder, so a count of one means that just the
    // link's own entry was read.
    EXPECT_EQ(instances().size(), 1u);
    EXPECT_FALSE(link->standbyShown());
    EXPECT_TRUE(iphone.messagesOf(Kind::song).empty());
    EXPECT_TRUE(iphone.messagesOf(Kind::overview).empty());

    // A damaged status that turns good is taken at the next heartbeat.
    companion.advertise();
    advance(2.0);
    EXPECT_EQ(link->advertising(), (Advertising{Advertising::Advertised{"Studio"}}));
}

// A companion the plug-in started that ends (a crash) is reaped at the next heartbeat, not
// left a zombie of the DAW's process until another launch.
TEST_F(LinkTest, ACompanionThatEndsLeavesNoZombie) {
    const auto workspace = std::make_shared<Platform::SystemWorkspace>();
    world.realWorkspace = workspace;
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    // The script looks for this file every 10 ms and ends once it exists, which lets the test
    // choose the moment of the crash.
    const auto crash = world.dir.path() / "crash";
    // Runs until the test makes it end.
    std::ofstream(app / "bin" / "companion", std::ios::trunc)
        << "#!/bin/sh\nwhile [ ! -e '" << crash.string() << "' ]; do sleep 0.01; done\n";
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    auto made = makeLink();
    activate(made);
    advance(2.0);
    ASSERT_EQ(workspace->children(), 1u);
    std::ofstream(crash) << "now";
    // The shell ends in its own time, so one heartbeat may come too early; each retry brings
    // another.
    EXPECT_TRUE(TestSupport::eventually([&] {
        advance(2.0);  // a heartbeat, while the companion ends
        return workspace->children() == 0;
    })) << "the ended companion is still a child of this process";
    made->shutdown();
    run();
}

// The real desktop: bundles on disk, processes started for real.
TEST_F(LinkTest, ACompanionThatCannotStartShowsTheLaunchAsFailed) {
    world.realWorkspace = std::make_shared<Platform::SystemWorkspace>();
    // `mode` matters only with a `script`, since without one there is no file to change.
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> script;  // the executable "bin/companion", when present
        mode_t mode = 0755;
        Advertising afterLaunch;  // one heartbeat after the launch
    };
    const Case cases[] = {
        {"no executable",
         R"({"identifier": "org.example.monitor.companion", "executable": "bin/companion"})",
         std::nullopt, 0755, waiting(true)},
        {"not executable",
         R"({"identifier": "org.example.monitor.companion", "executable": "bin/companion"})",
         "#!/bin/sh\nexit 0\n", 0644, waiting(true)},
        {"garbage manifest", "{{{ not json", "#!/bin/sh\nexit 0\n", 0755, waiting(true)},
        {"leaves at once",
         R"({"identifier": "org.example.monitor.companion", "executable": "bin/companion"})",
         "#!/bin/sh\nexit 3\n", 0755, waiting(false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = world.dir.path() / c.name / "Companion.app";
        writeFile(app / Platform::Bundle::manifestName, c.manifest);
        if (c.script) {
            // A file made by `std::ofstream` has no execute permission, so the cases with 0755
            // need it set explicitly.
            writeFile(app / "bin" / "companion", *c.script);
            ::chmod((app / "bin" / "companion").c_str(), c.mode);
        }
        world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
        auto made = makeLink();
        activate(made);
        advance(2.0);
        EXPECT_EQ(made->advertising(), c.afterLaunch);
        // Ten seconds after activation the outcome is the same for each case. The script that
        // exits with 3 did start, so it shows `waiting(false)` at 2 s and turns to `waiting(true)`
        // only through its silence.
        advance(8.0);
        EXPECT_EQ(made->advertising(), waiting(true));
        made->shutdown();
        run();
    }
}

// A phone's share of pending commands is relayed; what it sends beyond is answered at once.
// Every command gets exactly one answer, and other phones are served throughout.
TEST_F(LinkTest, ABurstOfAThousandCommandsIsAnsweredWhileOtherPhonesAreServed) {
    constexpr auto share = static_cast<std::size_t>(Link::maxPendingCommandsPerPeer);
    companion.advertise();
    activate();
    auto& flooding = phone("iphone-flood");
    auto& calm = phone("iphone-calm");
    for (int i = 0; i < 1000; ++i) flooding.command(play());
    run();
    // The whole burst is sent before `run()`, so the first `share` commands fill the phone's
    // allowance and the other 1000 - share are refused without any time passing.
    EXPECT_EQ(resultsFor(flooding, Outcome::appNotResponding), 1000u - share);
    companion.answerCommands();
    advance(0.05);
    EXPECT_EQ(resultsFor(flooding, Outcome::done), share);
    EXPECT_EQ(companion.commandsTaken().size(), share);

    // Unanswered, they all time out together, and nothing is left behind.
    companion.ignore(Action::play);
    for (int i = 0; i < 1000; ++i) flooding.command(play());
    calm.command(play());
    run();
    companion.answerCommands();
    renderFor(6.1);
    // The first burst left 1000 - share refusals. The second adds as many at once and `share` more
    // by time-out, 1000 in all, which makes 2000 - share.
    EXPECT_EQ(resultsFor(flooding, Outcome::appNotResponding), 2000u - share);
    EXPECT_EQ(resultsFor(calm, Outcome::appNotResponding), 1u) << "relayed, then timed out";
    advance(10);
    // With the `share` results that were `done`, the total is 2000, one for each command sent. The
    // extra ten seconds would bring out a second answer to any of them.
    EXPECT_EQ(flooding.messagesOf(Kind::transportResult).size(), 2000u);
    EXPECT_TRUE(flooding.status().is<PeerStatus::Connected>());
    EXPECT_TRUE(calm.status().is<PeerStatus::Connected>());
    EXPECT_FALSE(calm.messagesOf(Kind::transport).empty());
}

}  // namespace
}  // namespace KALDROMonitorAU
