/*
 * Checks how application bundles are read from disk and how programs in them are started, found
 * and reaped, using real processes. Each test builds its bundles in a temporary directory of its
 * own, then reads them with Bundle::at or opens them through a SystemWorkspace. A launched program
 * is detached from the test, so it reports back through files that the test polls for. Process
 * state is read from /proc, which ties these tests to Linux.
 */
#include "Platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/foundation/Bundle.h"
#include "TemporaryDirectory.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

namespace fs = std::filesystem;
using TestSupport::TemporaryDirectory;
using TestSupport::writeText;

// A bundle at `root`/`name` with `manifest` and, if given, an executable script.
fs::path makeBundle(const fs::path& root, const std::string& name, const std::string& manifest,
                    const std::string& script = {}) {
    const auto bundle = root / name;
    // The folder is made even without a script: one test names it as the executable, another
    // copies a program into it.
    fs::create_directories(bundle / "bin");
    writeText(bundle / Bundle::manifestName, manifest);
    if (!script.empty()) {
        writeText(bundle / "bin" / "app", script);
        fs::permissions(bundle / "bin" / "app", fs::perms::owner_all);
    }
    return bundle;
}

// The executable is relative to the bundle and is the very path where makeBundle puts its script.
constexpr const char* goodManifest =
    R"({"identifier":"org.example.companion","executable":"bin/app","version":"1.4"})";

TEST(Bundle, TheManifestGivesWhatItCanAndNothingOutsideTheBundle) {
    const TemporaryDirectory dir;
    const auto& d = dir.path();
    writeText(d / "outside", "#!/bin/sh\n");
    fs::create_directories(d / "Linked.app");
    // The link lies inside the bundle and its target exists, so only following the link to its
    // real place can rule it out.
    fs::create_symlink(d / "outside", d / "Linked.app" / "run");
    writeText(d / "Linked.app" / Bundle::manifestName,
              R"({"identifier":"org.example.linked","executable":"run"})");
    makeBundle(d, "Good.app", goodManifest, "#!/bin/sh\n");
    // This path leads to a file that exists, so a refusal cannot be put down to a missing file.
    makeBundle(d, "Escape.app", R"({"identifier":"x","executable":"../outside"})");
    makeBundle(d, "Absolute.app", R"({"identifier":"x","executable":"/bin/sh"})");
    makeBundle(d, "Garbage.app", "not json at all");
    // Valid JSON with values of the wrong type must read as absent values, not as a failure.
    makeBundle(d, "Typed.app", R"({"identifier":7,"executable":["bin/app"]})");
    makeBundle(d, "Folder.app", R"({"identifier":"x","executable":"bin"})");

    const auto good = Bundle::at(d / "Good.app");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->identifier, "org.example.companion");
    EXPECT_EQ(good->shortVersion, "1.4");
    // The bundle gives the resolved path, so the expected one is made canonical too; the temporary
    // directory may itself be reached through a link.
    EXPECT_EQ(good->executable, fs::canonical(d / "Good.app" / "bin" / "app"));

    for (const char* name :
         {"Linked.app", "Escape.app", "Absolute.app", "Garbage.app", "Typed.app", "Folder.app"}) {
        const auto bundle = Bundle::at(d / name);
        ASSERT_TRUE(bundle) << name;  // any directory is a bundle
        EXPECT_FALSE(bundle->executable) << name;
    }
    EXPECT_EQ(Bundle::at(d / "Linked.app")->identifier, "org.example.linked");
    EXPECT_FALSE(Bundle::at(d / "Garbage.app")->identifier);
    EXPECT_FALSE(Bundle::at(d / "Missing.app"));
    EXPECT_FALSE(Bundle::at(d / "outside"));
}

TEST(Bundle, TheMainBundleIsWhereThisBinaryWasLoadedFrom) {
    const auto location = mainBundleLocation();
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, fs::canonical("/proc/self/exe").parent_path());
}

// What the started program saw, written where the test can read it.
std::string probeScript(const fs::path& out) {
    // Ends a shell command by sending its output to a file next to `out`. The path stands in
    // single quotes, so it must not contain one.
    const auto into = [&](const char* suffix) { return " > '" + out.string() + suffix + "'\n"; };
    std::string script = "#!/bin/sh\n";
    // Here /proc/self is the `ls` process, a child of the script, so the list shows which
    // descriptors were passed on by inheritance.
    script += "ls /proc/self/fd" + into(".fds");
    // The links are read through $$, the script's own process: inside $(...) the standard output
    // of readlink is a pipe and would hide the real one.
    script += "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)\n";
    script += "s2=$(readlink /proc/$$/fd/2)\n";
    script += "echo \"$s0 $s1 $s2\"" + into(".std");
    // Field 6 of the stat line is the session. Counting fields by spaces works because the
    // program's name, `app`, has none.
    script += "cut -d' ' -f6 /proc/$$/stat" + into(".sid");
    script += "echo \"$*\"" + into(".args");
    script += "echo $$" + into("");  // last: the test waits for this one
    return script;
}

TEST(Workspace, OpensTheExecutableDetachedAndSaysSoOnlyWhenItStarted) {
    const TemporaryDirectory dir;
    const auto out = dir.path() / "probe";
    const auto bundle = makeBundle(dir.path(), "Companion.app", goodManifest, probeScript(out));
    SystemWorkspace workspace;
    // The outer optional tells whether the completion ran at all, the inner one whether it brought
    // an error. A single optional could not tell success from a completion that never came.
    std::optional<std::optional<Workspace::OpenError>> result;
    workspace.openApplication(
        bundle,
        {.activates = false, .addsToRecentItems = false, .arguments = {"--idle-exit", "300"}},
        [&](auto error) { result = error; });
    ASSERT_TRUE(result) << "the completion comes before openApplication returns";
    EXPECT_EQ(*result, std::nullopt);
    // Waits for content and not just for the file, since the shell creates the file before echo
    // writes into it.
    ASSERT_TRUE(TestSupport::eventually([&] { return !TestSupport::readText(out).empty(); }));
    const auto session = std::stol(TestSupport::readText(out.string() + ".sid"));
    EXPECT_NE(session, ::getsid(0)) << "a session of its own, not ours";
    EXPECT_EQ(TestSupport::readText(out.string() + ".std"), "/dev/null /dev/null /dev/null\n");
    EXPECT_EQ(TestSupport::readText(out.string() + ".args"), "--idle-exit 300\n");
    // 0, 1, 2 and the one `ls` itself opens to read the directory: nothing of ours.
    EXPECT_EQ(TestSupport::readText(out.string() + ".fds"), "0\n1\n2\n3\n");
}

TEST(Workspace, FailuresToOpenComeBackAsErrors) {
    const TemporaryDirectory dir;
    const auto& d = dir.path();
    makeBundle(d, "NoExecutable.app", R"({"identifier":"x"})");
    makeBundle(d, "Garbage.app", "{{{");
    const auto notExecutable = makeBundle(d, "Plain.app", goodManifest, "#!/bin/sh\n");
    // makeBundle made the script executable; this leaves only the owner's read permission, so the
    // launch fails with EACCES.
    fs::permissions(notExecutable / "bin" / "app", fs::perms::owner_read);
    // The script itself exists and may be executed; ENOENT comes from the interpreter named in its
    // first line.
    makeBundle(d, "BadInterpreter.app", goodManifest, "#!/nonexistent/interpreter\n");
    makeBundle(d, "ExitsAtOnce.app", goodManifest, "#!/bin/sh\nexit 3\n");
    // A plain directory with neither a manifest nor the .app ending. Garbage.app below also lacks
    // a usable manifest, yet it counts as a bundle without an executable.
    fs::create_directories(d / "Folder");

    using Case = Workspace::OpenError::Case;
    struct Row {
        const char* bundle;
        std::optional<Workspace::OpenError> expected;
    };
    // Root may execute a file without execute permission bits only if some x bit is set.
    const Row rows[] = {
        {"Missing.app", Workspace::OpenError{Case::notABundle}},
        {"Folder", Workspace::OpenError{Case::notABundle}},
        {"NoExecutable.app", Workspace::OpenError{Case::noExecutable}},
        {"Garbage.app", Workspace::OpenError{Case::noExecutable}},
        {"Plain.app", Workspace::OpenError{Case::launchFailed, EACCES}},
        {"BadInterpreter.app", Workspace::OpenError{Case::launchFailed, ENOENT}},
        {"ExitsAtOnce.app", std::nullopt},  // it started; what it does then is its own business
    };
    SystemWorkspace workspace;
    for (const auto& row : rows) {
        std::optional<std::optional<Workspace::OpenError>> result;
        workspace.openApplication(d / row.bundle, {}, [&](auto error) { result = error; });
        ASSERT_TRUE(result) << row.bundle;
        EXPECT_EQ(*result, row.expected)
            << row.bundle << ": " << (*result ? (*result)->description() : "started");
    }
}

// Whether `child` has ended and waits to be reaped.
bool isZombie(pid_t child) {
    // The line reads `pid (name) state ...` and the name may hold spaces and brackets, so the
    // search is for the last bracket. In `42 (a) b) Z 1` the state stands two characters after it.
    // Text without a bracket, as when the process is gone, gives false.
    const auto stat = TestSupport::readText("/proc/" + std::to_string(child) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

TEST(Workspace, AnApplicationThatEndedIsReapedAtTheNextCall) {
    const TemporaryDirectory dir;
    const auto out = dir.path() / "pid";
    const auto bundle = makeBundle(dir.path(), "Quits.app", goodManifest,
                                   "#!/bin/sh\necho $$ > '" + out.string() + "'\n");
    SystemWorkspace workspace;
    workspace.openApplication(bundle, {}, [](auto) {});
    ASSERT_TRUE(TestSupport::eventually([&] { return !TestSupport::readText(out).empty(); }));
    const auto child = static_cast<pid_t>(std::stol(TestSupport::readText(out)));
    // The next call can only reap a child that has ended, so the test first waits until it is a
    // zombie.
    ASSERT_TRUE(TestSupport::eventually([&] { return isZombie(child); }));
    (void)workspace.runningApplications("org.example.nothing");
    EXPECT_FALSE(isZombie(child));
    // Not being a zombie would also hold for a running process; only the missing /proc entry shows
    // that it was reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));
}

TEST(Workspace, FindsRunningApplicationsByTheirBundleIdentifier) {
    const TemporaryDirectory dir;
    const auto bundle = makeBundle(dir.path(), "Companion.app", goodManifest);
    // A copied binary and not a script: the process's executable then lies in the bundle, while a
    // script's process would show its interpreter.
    fs::copy_file("/bin/sleep", bundle / "bin" / "app");
    // Runs beside the companion under another identifier, to show that the search does not pick up
    // every bundle.
    const auto other = makeBundle(dir.path(), "Other.app", R"({"identifier":"org.example.other"})");
    fs::copy_file("/bin/sleep", other / "bin" / "sleep");

    const auto start = [](const fs::path& executable) {
        pid_t pid = 0;
        std::string path = executable.string();
        // Bounds the life of these processes to 30 seconds if a failed assertion leaves the test
        // before they are killed.
        std::string seconds = "30";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, nullptr), 0);
        return pid;
    };
    const pid_t companion = start(bundle / "bin" / "app");
    const pid_t stranger = start(other / "bin" / "sleep");
    SystemWorkspace workspace;
    std::vector<Workspace::RunningApplication> running;
    EXPECT_TRUE(TestSupport::eventually([&] {
        running = workspace.runningApplications("org.example.companion");
        return !running.empty();
    }));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].processIdentifier, companion);
    EXPECT_EQ(running[0].bundleLocation, fs::canonical(bundle));
    EXPECT_TRUE(workspace.runningApplications("org.example.nobody").empty());

    // Both are children of the test itself, so waitpid removes them for good and the last check
    // needs no polling.
    for (const pid_t pid : {companion, stranger}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(workspace.runningApplications("org.example.companion").empty());
}

}  // namespace
}  // namespace Platform
