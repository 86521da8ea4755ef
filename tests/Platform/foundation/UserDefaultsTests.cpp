/*
 * Tests a string store kept in a JSON file, and the lookup of the computer's display name. The
 * store tests work in temporary folders and follow a value from update or stringOrStore into the
 * file and back through string, including damaged files, an unusable folder and several processes
 * at once. The name tests parse machine-info text first and then check the fallback to the host
 * name.
 */
#include "Platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "Platform/foundation/ComputerName.h"
#include "Platform/foundation/UUID.h"
#include "TemporaryDirectory.h"

namespace Platform {
namespace {

using TestSupport::TemporaryDirectory;

TEST(UserDefaults, StoresStringsAndTreatsAnUnreadableFileAsEmpty) {
    const TemporaryDirectory dir;
    UserDefaults defaults(dir.path() / "org.example");
    EXPECT_EQ(defaults.string("a"), std::nullopt);  // no folder yet
    // update returns something that tests true on failure, so false here means the values were
    // stored.
    ASSERT_FALSE(defaults.update([](nlohmann::json& o) {
        o["a"] = "one";
        o["n"] = 5;
    }));
    EXPECT_EQ(defaults.string("a"), "one");
    EXPECT_EQ(defaults.string("n"), std::nullopt);  // not a string
    // A second object on the same folder sees the value, so it comes from the file and not from
    // the first object's memory.
    EXPECT_EQ(UserDefaults(dir.path() / "org.example").string("a"), "one");

    // The damage ranges from no text and broken JSON to valid JSON that is not an object and bytes
    // that are not UTF-8. Each pass overwrites the "two" stored by the pass before, so every kind
    // starts from a damaged file.
    for (const char* damaged : {"", "{", "[1,2]", "\"text\"", "\xFF\xFE"}) {
        TestSupport::writeText(defaults.file(), damaged);
        EXPECT_EQ(defaults.string("a"), std::nullopt) << damaged;
        EXPECT_EQ(defaults.stringOrStore("a", [] { return "two"; }), "two") << damaged;
        EXPECT_EQ(defaults.string("a"), "two") << damaged;
    }
}

TEST(UserDefaults, AnEmptyOrMissingValueIsReplacedAndAStoredOneKept) {
    const TemporaryDirectory dir;
    UserDefaults defaults(dir.path());
    ASSERT_FALSE(defaults.update([](nlohmann::json& o) { o["id"] = ""; }));
    int made = 0;
    // The number in the value shows which call made it: a second run of make would return "mac-2".
    const auto make = [&] { return "mac-" + std::to_string(++made); };
    EXPECT_EQ(defaults.stringOrStore("id", make), "mac-1");
    EXPECT_EQ(defaults.stringOrStore("id", make), "mac-1");
    EXPECT_EQ(made, 1);
}

TEST(UserDefaults, WithoutAWritableFolderTheValueStillServes) {
    const TemporaryDirectory dir;
    TestSupport::writeText(dir.path() / "file", "x");
    // A folder cannot be created below a regular file whatever the user's rights, so this fails
    // for root as well.
    UserDefaults defaults(dir.path() / "file" / "domain");  // under a regular file
    EXPECT_TRUE(defaults.update([](nlohmann::json&) {}));
    EXPECT_EQ(defaults.stringOrStore("id", [] { return "mac-x"; }), "mac-x");
}

// Processes that start together all end up with the one identifier the first of them stored.
TEST(UserDefaults, ProcessesStartingTogetherAgreeOnOneValue) {
    const TemporaryDirectory dir;
    // The pipe is opened before the forks so that the children inherit its write end.
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither goes on forking in this loop nor runs the
        // test runner's own shutdown.
        if (child == 0) {
            UserDefaults defaults(dir.path() / "shared");
            const auto id = defaults.stringOrStore(
                "kaldro.monitor.deviceID", [] { return "mac-" + UUID::random().uuidString(); });
            // One write of 41 bytes (4 + 36 + newline) is small enough for the pipe to keep whole,
            // so lines from different children do not mix.
            const auto line = id + "\n";
            (void)!::write(results[1], line.data(), line.size());
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(results[1]);
    // The eight short lines fit in the pipe's buffer, so the children can finish before anything
    // is read. The parent has closed its own write end by now; otherwise the read loop below would
    // not reach end of file.
    for (const auto child : children) ::waitpid(child, nullptr, 0);
    std::string all;
    char buffer[256];
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;) {
        all.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(results[0]);
    std::set<std::string> distinct;
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        distinct.insert(all.substr(at, end - at));
        ++lines;
    }
    EXPECT_EQ(lines, 8u);
    // Fatal on failure, because the next check dereferences the first element.
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(UserDefaults(dir.path() / "shared").string("kaldro.monitor.deviceID"),
              *distinct.begin());
}

TEST(UserDefaults, TheStandardFolderFollowsTheConfigurationDirectory) {
    // Only names that stay one folder: the prefix comes from a build setting.
    EXPECT_FALSE(UserDefaults::standard(""));
    EXPECT_FALSE(UserDefaults::standard("../x"));
    EXPECT_FALSE(UserDefaults::standard(".."));
    const auto standard = UserDefaults::standard("org.example");
    // An XDG_CONFIG_HOME that is not an absolute path is passed over in favour of HOME. The
    // expected path follows whatever environment the test runs in.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        ASSERT_TRUE(standard);
        EXPECT_EQ(standard->file(),
                  std::filesystem::path(config) / "org.example" / "defaults.json");
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        ASSERT_TRUE(standard);
        EXPECT_EQ(standard->file(),
                  std::filesystem::path(home) / ".config" / "org.example" / "defaults.json");
    }
}

TEST(ComputerName, PrettyHostnameIsReadAsTheShellWouldReadIt) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Matching quotes are removed, a backslash escapes a quote inside double quotes, and blanks
    // and a carriage return around the line are dropped. The last assignment wins, and an empty
    // value counts as no name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"Mia's Studio\"\n", "Mia's Studio"},
        {"PRETTY_HOSTNAME='Back \"Room\"'\n", "Back \"Room\""},
        {"PRETTY_HOSTNAME=\"A \\\"B\\\"\"", "A \"B\""},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"スタジオ\"\nDEPLOYMENT=home\n", "スタジオ"},
        {"  PRETTY_HOSTNAME=Spaced  \r\n", "Spaced"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"#PRETTY_HOSTNAME=Commented\n", std::nullopt},
        {"ICON_NAME=computer\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prettyHostname(c.text), c.expected) << c.text;
}

TEST(ComputerName, FallsBackToTheHostName) {
    const TemporaryDirectory dir;
    TestSupport::writeText(dir.path() / "machine-info", "PRETTY_HOSTNAME=\"Live Room\"\n");
    EXPECT_EQ(computerName(dir.path() / "machine-info"), "Live Room");
    char host[256] = {};
    // Passing one byte less than the buffer leaves the final zero in place, so the name is
    // terminated even if it is cut short.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computerName(dir.path() / "missing"), std::string(host));
    TestSupport::writeText(dir.path() / "empty", "PRETTY_HOSTNAME=\n");
    EXPECT_EQ(computerName(dir.path() / "empty"), std::string(host));
}

}  // namespace
}  // namespace Platform
