// Another user of the computer against the registry: a file they can plant must never make the
// plug-in start their program, and a link must never lead the plug-in or the companion out of
// the registry. Chowning to another user needs root, as CI runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "LinkFixture.h"
#include "Platform/foundation/FileSystem.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Advertising = MonitorLinkController::Advertising;

constexpr uid_t stranger = 65534;  // "nobody"

void giveAway(const std::filesystem::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), stranger, stranger), 0)
        << "cannot hand " << path
        << " to another user (these tests run as root): " << std::strerror(errno);
}

Monitor::TransportCommand play() {
    Monitor::TransportCommand command;
    command.id = Platform::UUID::random();
    command.action = Monitor::TransportCommand::Action::play;
    return command;
}

// A stale status's "appPath" is where the companion last ran, but anyone may have written it:
// only the companion, installed where no other user could change it, is started.
TEST_F(LinkTest, AnAppPathBundleThatIsNotSurelyTheCompanionIsNotLaunched) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& bundle)> spoil;
        std::string identifier = "org.example.monitor.companion";
    };
    const Case cases[] = {
        {"the companion itself", [](const auto&) {}},
        {"owned by another user", [](const auto& bundle) { giveAway(bundle); }},
        {"its executable owned by another user",
         [](const auto& bundle) { giveAway(bundle / "bin" / "companion"); }},
        {"writable by others", [](const auto& bundle) { ::chmod(bundle.c_str(), 0777); }},
        {"its manifest writable by the group",
         [](const auto& bundle) { ::chmod((bundle / "bundle.json").c_str(), 0664); }},
        {"its executable's folder writable by others",
         [](const auto& bundle) { ::chmod((bundle / "bin").c_str(), 0777); }},
        {"another identifier", [](const auto&) {}, "org.example.evil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle =
            TestSupport::makeCompanionBundle(world.dir.path() / c.name / "Evil.app", c.identifier);
        c.spoil(bundle);
        std::filesystem::remove_all(world.registry);
        Registry::AdvertiserStatus old;
        old.updatedAt = now() - 3600;
        old.appPath = bundle.string();
        ASSERT_TRUE(Registry::writeAdvertiser(old, world.registry));
        world.bundleLocation.reset();
        world.workspace = std::make_shared<TestSupport::FakeWorkspace>();
        auto made = makeLink();
        activate(made);
        advance(1.0);
        const bool launches = std::string(c.name) == "the companion itself";
        EXPECT_EQ(world.workspace->opened().size(), launches ? 1u : 0u);
        EXPECT_EQ(made->advertising(), (Advertising{Advertising::WaitingForApp{!launches}}));
        made->shutdown();
        run();
    }
}

// Another user's directory in the registry's place (where the container is shared): as with no
// container at all, nothing is written there and nothing launched.
TEST_F(LinkTest, ARegistryDirectoryOfAnotherUserIsNotUsed) {
    std::filesystem::create_directories(world.registry);
    giveAway(world.registry);
    world.bundleLocation =
        TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app") / "lib" / "lv2" / "k";
    activate();
    auto& iphone = phone();
    advance(3.0);
    EXPECT_EQ(link->advertising(), (Advertising{Advertising::Failed{0}}));
    EXPECT_TRUE(std::filesystem::is_empty(world.registry));
    EXPECT_TRUE(world.workspace->opened().empty());
    iphone.command(play());
    run();
    EXPECT_EQ(iphone.messagesOf(Monitor::ControlMessage::Kind::transportResult).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(world.registry));
}

TEST_F(LinkTest, ANewRegistryIsMadeForItsUserAlone) {
    activate();
    advance(1.0);
    ASSERT_TRUE(entryOf(link).has_value());
    for (const auto& folder : {world.registry, world.registry / "instances"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

// Links planted in the registry lead nowhere: the mailboxes do not empty another directory,
// writers replace a link instead of writing through it, and readers do not follow one.
TEST(RegistryAttack, LinksInTheRegistryAreNeverFollowed) {
    TestSupport::TemporaryDirectory dir;
    const auto registry = dir.path() / "Monitor";
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(registry);
    std::filesystem::create_directories(elsewhere);
    const auto precious = elsewhere / "precious.json";
    std::ofstream(precious) << R"({"keep": true})";
    const auto command = play();
    std::ofstream(elsewhere / (command.id.uuidString() + ".json"))
        << R"({"command": {"id": ")" << command.id.uuidString()
        << R"(", "action": "play"}, "createdAt": 100})";
    for (const char* folder : {"commands", "results", "instances", "saveAnswers"})
        std::filesystem::create_directory_symlink(elsewhere, registry / folder);
    std::filesystem::create_symlink(precious, registry / "song.json");

    EXPECT_TRUE(Registry::takeCommands(registry, 100).empty());
    EXPECT_TRUE(Registry::takeSaveAnswers(registry, 100).empty());
    EXPECT_FALSE(Registry::takeResult(command.id, registry).has_value());
    Registry::removeResult(command.id, registry);
    EXPECT_TRUE(Registry::readInstances(registry, 100).empty());
    EXPECT_FALSE(Registry::writeCommand(command, registry, 100));
    EXPECT_FALSE(Registry::readSong(registry, 100).has_value());

    // Every file of the other directory is as it was; song.json, a link, was not written through.
    std::size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(elsewhere)) {
        (void)item;
        ++files;
    }
    EXPECT_EQ(files, 2u);
    ASSERT_TRUE(Registry::writeSong({}, registry, 100));
    EXPECT_FALSE(std::filesystem::is_symlink(registry / "song.json"));
    EXPECT_EQ(Platform::FileSystem::readFile(precious), R"({"keep": true})");

    // The registry itself as a link: refused whole.
    const auto linked = dir.path() / "Linked";
    std::filesystem::create_directory_symlink(elsewhere, linked);
    EXPECT_FALSE(Registry::isUsable(linked));
    EXPECT_TRUE(Registry::takeCommands(linked, 100).empty());
    EXPECT_FALSE(Registry::writeAdvertiser({}, linked));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / (command.id.uuidString() + ".json")));
}

}  // namespace
}  // namespace KALDROMonitorAU
