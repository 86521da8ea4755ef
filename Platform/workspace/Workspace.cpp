#include "Platform/workspace/Workspace.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Platform/foundation/Bundle.h"

namespace Platform {

namespace {

namespace fs = std::filesystem;

// In a forked child only what is async-signal-safe may run: everything is prepared before.
[[noreturn]] void launchChild(const char* executable, char* const* argv, int statusPipe) {
    if (::setsid() < 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(126);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // Every other descriptor but the status pipe goes; the pipe closes itself on exec.
    const auto pipe = static_cast<unsigned>(statusPipe);
    if (pipe > 3) ::syscall(SYS_close_range, 3u, pipe - 1, 0u);
    ::syscall(SYS_close_range, pipe + 1, ~0u, 0u);
    // The grandchild belongs to no one here: its parent exits at once, so init reaps it.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        const int error = errno;
        (void)!::write(statusPipe, &error, sizeof error);
        ::_exit(0);
    }
    if (grandchild > 0) ::_exit(0);
    ::execv(executable, argv);
    const int error = errno;
    (void)!::write(statusPipe, &error, sizeof error);
    ::_exit(127);
}

// 0 when the executable started; otherwise the errno of the step that failed.
int launchDetached(const fs::path& executable) {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return errno;
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return error;
    }
    if (child == 0) {
        ::close(status[0]);
        launchChild(path.c_str(), argv, status[1]);
    }
    ::close(status[1]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Nothing to read once the exec succeeded and closed the pipe; an errno if it failed.
    int error = 0;
    ssize_t got;
    while ((got = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// The bundle an executable lies in: its nearest ancestor whose name ends in ".app".
std::optional<fs::path> enclosingBundle(const fs::path& executable) {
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

void SystemWorkspace::openApplication(const fs::path& bundle, const OpenConfiguration&,
                                      OpenCompletion completion) {
    std::optional<OpenError> failure;
    const auto opened = Bundle::at(bundle);
    if (!opened || bundle.extension() != ".app") {
        failure = OpenError{OpenError::Case::notABundle};
    } else if (!opened->executable) {
        failure = OpenError{OpenError::Case::noExecutable};
    } else if (const int error = launchDetached(*opened->executable); error != 0) {
        failure = OpenError{OpenError::Case::launchFailed, error};
    }
    if (completion) completion(failure);
}

std::vector<Workspace::RunningApplication> SystemWorkspace::runningApplications(
    std::string_view bundleIdentifier) {
    std::vector<RunningApplication> found;
    std::map<fs::path, std::optional<std::string>> identifiers;  // per bundle, read once
    std::error_code error;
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
            known = identifiers.emplace(*bundle, opened ? opened->identifier : std::nullopt).first;
        }
        if (known->second != bundleIdentifier) continue;
        found.push_back({static_cast<pid_t>(std::stol(name)), *bundle, executable});
    }
    return found;
}

}  // namespace Platform
