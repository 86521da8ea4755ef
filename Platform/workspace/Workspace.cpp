/*
 * Starts application bundles as detached child processes and finds running ones through the
 * process table. To open one, the bundle is resolved to its executable, which is spawned, and the
 * pid is kept so that a later call can collect its exit status. The search goes the other way,
 * from a process's executable link up to the bundle around it and that bundle's identifier, so it
 * also finds applications started elsewhere. The list of pids is guarded by a lock that is not
 * held during a launch or a completion.
 */
#include "Platform/workspace/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Platform/foundation/Bundle.h"

namespace Platform {

namespace {

namespace fs = std::filesystem;

// Started with posix_spawn, which clones without copying this process's memory: a host with a
// large address space neither stalls while it is copied nor takes copy-on-write faults on its
// audio thread afterwards. An exec failure comes back as the result. The child is reaped later
// (see `SystemWorkspace::reap`).
int launchDetached(const fs::path& executable, std::vector<std::string> arguments, pid_t& child) {
    std::string path = executable.string();
    // These pointers reach into path and arguments, so neither may change or go away before the
    // spawn. Taking arguments by value gives the writable strings posix_spawn asks for.
    std::vector<char*> argv{path.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) return error;
    if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // From here each step runs only while error is 0: the caller gets the first failure, and both
    // destroy calls are reached either way.
    int error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so 0 to 2 are open on /dev/null before everything from
    // 3 up is closed.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own session, no blocked signals and default handlers, whatever the host set.
    if (error == 0)
        error = ::posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
    // An exec resets caught signals but keeps ignored ones ignored; the full set puts those back
    // to default too.
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0)
        error = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The bundle an executable lies in: its nearest ancestor whose name ends in ".app".
std::optional<fs::path> enclosingBundle(const fs::path& executable) {
    // For /opt/Foo.app/bin/foo this tries /opt/Foo.app/bin, then returns /opt/Foo.app. At the root
    // no relative part is left and the loop ends.
    for (auto at = executable.parent_path(); at.has_relative_path(); at = at.parent_path()) {
        const auto name = at.filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return at;
    }
    return std::nullopt;
}

}  // namespace

std::string Workspace::OpenError::description() const {
    switch (kind) {
        case Case::notABundle:
            return "not an application bundle";
        case Case::noExecutable:
            return "the bundle names no executable inside it";
        case Case::launchFailed:
            return std::string("could not start: ") + std::strerror(errorNumber);
    }
    return {};
}

SystemWorkspace::SystemWorkspace(fs::path proc) : proc_(std::move(proc)) {}

SystemWorkspace::~SystemWorkspace() {
    reap();
}

void SystemWorkspace::reap() {
    std::lock_guard guard(lock_);
    // Asks for each recorded pid rather than for any child, which could take an exit status the
    // host is waiting for. The call gives 0 while the child runs, so only those stay listed.
    std::erase_if(children_, [](pid_t child) {
        int status = 0;
        // Gone too when the host reaped it itself (ECHILD).
        return ::waitpid(child, &status, WNOHANG) != 0;
    });
}

std::size_t SystemWorkspace::children() {
    std::lock_guard guard(lock_);
    return children_.size();
}

// The completion runs on the calling thread before this returns, with no error when the spawn
// succeeded.
void SystemWorkspace::openApplication(const fs::path& bundle,
                                      const OpenConfiguration& configuration,
                                      OpenCompletion completion) {
    reap();
    std::optional<OpenError> failure;
    const auto opened = Bundle::at(bundle);
    if (!opened || bundle.extension() != ".app") {
        failure = OpenError{OpenError::Case::notABundle};
    } else if (!opened->executable) {
        failure = OpenError{OpenError::Case::noExecutable};
    } else {
        pid_t child = 0;
        if (const int error = launchDetached(*opened->executable, configuration.arguments, child);
            error != 0) {
            failure = OpenError{OpenError::Case::launchFailed, error};
        } else {
            std::lock_guard guard(lock_);
            children_.push_back(child);
        }
    }
    if (completion) completion(failure);
}

std::vector<Workspace::RunningApplication> SystemWorkspace::runningApplications(
    std::string_view bundleIdentifier) {
    reap();
    std::vector<RunningApplication> found;
    std::map<fs::path, std::optional<std::string>> identifiers;  // per bundle, read once
    std::error_code error;
    // An unreadable table ends the loop instead of throwing, and what was found so far is
    // returned.
    for (fs::directory_iterator it(proc_, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto executable = fs::read_symlink(it->path() / "exe", linkError);
        if (linkError || !executable.is_absolute()) continue;  // gone, or not ours to read
        const auto bundle = enclosingBundle(executable);
        if (!bundle) continue;
        auto known = identifiers.find(*bundle);
        if (known == identifiers.end()) {
            const auto opened = Bundle::at(*bundle);
            // A bundle that does not open is remembered without an identifier, so its other
            // processes do not try it again.
            known = identifiers.emplace(*bundle, opened ? opened->identifier : std::nullopt).first;
        }
        // An absent identifier equals no string, not even an empty one.
        if (known->second != bundleIdentifier) continue;
        found.push_back({static_cast<pid_t>(std::stol(name)), *bundle, executable});
    }
    return found;
}

}  // namespace Platform
