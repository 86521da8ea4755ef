#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The desktop's view of applications (see Bundle): opening one, and finding those running.
class Workspace {
  public:
    struct OpenConfiguration {
        bool activates = true;
        bool addsToRecentItems = true;
        std::vector<std::string> arguments;  // given to the executable after its name
    };

    struct RunningApplication {
        pid_t processIdentifier = 0;
        std::filesystem::path bundleLocation;
        std::filesystem::path executable;
    };

    // Why an application could not be opened.
    struct OpenError {
        enum class Case { notABundle, noExecutable, launchFailed };
        Case kind;
        int errorNumber = 0;  // launchFailed: why the system refused to start it
        std::string description() const;
        friend bool operator==(const OpenError&, const OpenError&) = default;
    };

    using OpenCompletion = std::function<void(std::optional<OpenError>)>;

    virtual ~Workspace() = default;

    // Starts the application's executable detached from this process (its own session,
    // standard streams on /dev/null, none of this process's other descriptors) and calls
    // `completion` once it is known whether the executable really started: an exec failure
    // comes back as an error. Linux has no activation or recent items to skip.
    virtual void openApplication(const std::filesystem::path& bundle,
                                 const OpenConfiguration& configuration,
                                 OpenCompletion completion) = 0;

    // Live processes whose executable lies inside a bundle with `bundleIdentifier`.
    virtual std::vector<RunningApplication> runningApplications(
        std::string_view bundleIdentifier) = 0;

    // Collects the applications it started that have ended since, without waiting, so that
    // none stays a zombie of this process. Called now and then (the link's heartbeat).
    virtual void reapEnded() {}
};

// The real one: processes started with posix_spawn, running ones found through /proc. The
// processes it started are reaped, without waiting, at every call and when it goes.
class SystemWorkspace final : public Workspace {
  public:
    // `proc` is where the process table is read from.
    explicit SystemWorkspace(std::filesystem::path proc = "/proc");
    ~SystemWorkspace() override;

    // Returns after the launch has been tried: a spawn and an exec, a few milliseconds.
    void openApplication(const std::filesystem::path& bundle,
                         const OpenConfiguration& configuration,
                         OpenCompletion completion) override;
    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    void reapEnded() override { reap(); }
    // Started and not yet reaped.
    std::size_t children();

  private:
    void reap();

    std::filesystem::path proc_;
    std::mutex lock_;
    std::vector<pid_t> children_;  // guarded by lock_
};

}  // namespace Platform
