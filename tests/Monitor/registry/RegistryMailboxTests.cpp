/*
 * Passes commands and results through directories used as mailboxes, where a message is one JSON
 * file named by its UUID. Taking a message also deletes its file, so it is delivered at most once,
 * and files that cannot be accepted are deleted too instead of being met again at the next call.
 * Commands come out sorted by the time they were written, while a result is fetched by the ID of
 * the command it answers. The last test runs the full round trip with the fake companion polling
 * in between.
 */
#include <gtest/gtest.h>

#include "FakeCompanion.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;
using Monitor::TransportCommand;
using Monitor::TransportResult;
using Action = TransportCommand::Action;
using Outcome = TransportResult::Outcome;
using TestSupport::TemporaryDirectory;

namespace {

constexpr double t0 = 1765000000;

// A fresh ID per call gives each command a file of its own. The defaults make a valid play,
// whereas a seek without seconds can be written but is refused when taken.
TransportCommand command(Action action = Action::play,
                         std::optional<double> seconds = std::nullopt) {
    return {Platform::UUID::random(), action, seconds, std::nullopt, std::nullopt, std::nullopt};
}

std::size_t jsonFiles(const std::filesystem::path& directory) {
    std::size_t count = 0;
    // With an error code the iterator of a missing directory is simply empty, so the count is 0
    // and nothing is thrown.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        if (entry.path().extension() == ".json") ++count;
    }
    return count;
}

std::string lowerCase(std::string text) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(RegistryMailboxes, CommandsAreTakenOnceOldestFirst) {
    const TemporaryDirectory dir;
    // Written at t, t+1, … in reverse file-name order; eight, so that listing order cannot
    // pass for time order by chance.
    std::vector<TransportCommand> commands;
    for (int i = 0; i < 8; ++i) commands.push_back(command());
    // Descending by ID while the times ascend, so a result sorted by file name would come out
    // exactly reversed.
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return b.id < a.id; });
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(
            Registry::writeCommand(commands[static_cast<std::size_t>(i)], dir.path(), t0 + i));
    TestSupport::writeText(dir.path() / "commands" / "notes.txt", "left alone");

    // Seen from t0 + 4, the eight commands are between 4 seconds old and 3 seconds ahead, so none
    // falls outside the window and the order is what is tested.
    EXPECT_EQ(Registry::takeCommands(dir.path(), t0 + 4), commands);
    EXPECT_TRUE(Registry::takeCommands(dir.path(), t0 + 4).empty());
    EXPECT_EQ(jsonFiles(dir.path() / "commands"), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "commands" / "notes.txt"));
    EXPECT_TRUE(Registry::takeCommands(dir.path() / "missing", t0).empty());
}

// A command is taken only if its age, form, content and file name all fit, and the file is gone
// afterwards either way.
TEST(RegistryMailboxes, DefectiveCommandFilesAreDeletedUnread) {
    const TemporaryDirectory dir;
    const auto commands = dir.path() / "commands";
    struct Case {
        const char* name;
        double writtenAt;
        // Damages the file once it has been written properly. It may be empty for cases that need
        // no damage.
        std::function<void(const TransportCommand&)> afterWriting;
        TransportCommand command;
        bool taken;
    };
    auto moveTo = [&](std::function<std::string(const TransportCommand&)> name) {
        // The naming function is captured by value, because the parameter is gone by the time the
        // returned lambda runs. The commands path outlives it and can be held by reference.
        return [&, name](const TransportCommand& c) {
            std::filesystem::rename(commands / (c.id.uuidString() + ".json"), commands / name(c));
        };
    };
    // Five seconds old is still taken and six is not, in the past or the future. Names must match
    // the ID exactly, so even the same UUID in lower case is refused.
    const Case cases[] = {
        {"exactly 5 s old", t0 - 5, {}, command(), true},
        {"6 s old", t0 - 6, {}, command(), false},
        {"6 s ahead", t0 + 6, {}, command(), false},
        {"invalid command", t0, {}, command(Action::seek), false},
        {"valid seek", t0, {}, command(Action::seek, 12.5), true},
        {"named by another UUID", t0,
         moveTo([](const auto&) { return Platform::UUID::random().uuidString() + ".json"; }),
         command(), false},
        {"named in lower case", t0,
         moveTo([&](const auto& c) { return lowerCase(c.id.uuidString()) + ".json"; }), command(),
         false},
        {"not JSON", t0,
         [&](const auto& c) {
             TestSupport::writeText(commands / (c.id.uuidString() + ".json"), "{");
         },
         command(), false},
        {"no createdAt", t0,
         [&](const auto& c) {
             // The command itself is sound but has no time, so its age cannot be judged.
             TestSupport::writeText(
                 commands / (c.id.uuidString() + ".json"),
                 R"({"command":{"id":")" + c.id.uuidString() + R"(","action":"play"}})");
         },
         command(), false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Registry::writeCommand(c.command, dir.path(), c.writtenAt)) << c.name;
        // Calling an empty std::function would throw, hence the test first.
        if (c.afterWriting) c.afterWriting(c.command);
        const auto taken = Registry::takeCommands(dir.path(), t0);
        EXPECT_EQ(taken.size(), c.taken ? 1u : 0u) << c.name;
        // Also keeps the cases apart, since a file left behind would be counted in the next one.
        EXPECT_EQ(jsonFiles(commands), 0u) << c.name;
    }
}

TEST(RegistryMailboxes, ResultsAreTakenOnceByTheirID) {
    const TemporaryDirectory dir;
    const auto a = Platform::UUID::random(), b = Platform::UUID::random();
    // Asking before any result has arrived is the normal state while waiting, so it gives nothing
    // and leaves no directory behind.
    EXPECT_FALSE(Registry::takeResult(a, dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "results"));  // nothing created

    ASSERT_TRUE(Registry::writeResult({a, Outcome::trackNotFound}, dir.path()));
    EXPECT_EQ(Registry::takeResult(a, dir.path()), (TransportResult{a, Outcome::trackNotFound}));
    EXPECT_FALSE(Registry::takeResult(a, dir.path()));

    // A file named by A that holds B's result is deleted and not reported.
    ASSERT_TRUE(Registry::writeResult({b, Outcome::done}, dir.path()));
    // The ID inside the file has the last word, or the caller would take B's outcome for the
    // answer to A.
    std::filesystem::rename(dir.path() / "results" / (b.uuidString() + ".json"),
                            dir.path() / "results" / (a.uuidString() + ".json"));
    EXPECT_FALSE(Registry::takeResult(a, dir.path()));
    EXPECT_EQ(jsonFiles(dir.path() / "results"), 0u);

    // The ID is not a UUID, so the file cannot be parsed, and it is still cleared away.
    TestSupport::writeText(dir.path() / "results" / (a.uuidString() + ".json"),
                           R"({"id":"x","outcome":"done"})");
    EXPECT_FALSE(Registry::takeResult(a, dir.path()));
    EXPECT_EQ(jsonFiles(dir.path() / "results"), 0u);
}

TEST(FakeCompanion, AnswersACommandWithinOnePoll) {
    const TemporaryDirectory dir;
    double now = t0;
    TestSupport::FakeCompanion companion(dir.path(), [&] { return now; });
    companion.answer(Action::solo, Outcome::trackNotFound);
    // An ignored command is still taken from the mailbox but gets no result, which lets a test
    // play a companion that stays silent. Play has no rule set and is answered with done.
    companion.ignore(Action::overview);
    const TransportCommand solo{Platform::UUID::random(), Action::solo, {}, {}, 3, true};
    const auto play = command(), overview = command(Action::overview);
    for (const auto& c : {solo, play, overview})
        ASSERT_TRUE(Registry::writeCommand(c, dir.path(), now));
    now += 0.25;
    companion.poll();
    EXPECT_EQ(Registry::takeResult(solo.id, dir.path()),
              (TransportResult{solo.id, Outcome::trackNotFound}));
    EXPECT_EQ(Registry::takeResult(play.id, dir.path()), (TransportResult{play.id, Outcome::done}));
    EXPECT_FALSE(Registry::takeResult(overview.id, dir.path()));
    // Three and not two, because the ignored command was taken as well.
    EXPECT_EQ(companion.commandsTaken().size(), 3u);
}
