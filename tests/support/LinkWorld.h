#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KALDROMonitorAU/MonitorLinkController.h"
#include "Monitor/pairing/PairingTrustStore.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"
#include "Platform/workspace/Workspace.h"
#include "TemporaryDirectory.h"

namespace TestSupport {

// A desktop that records what it is asked to open and answers as told.
class FakeWorkspace final : public Platform::Workspace {
  public:
    void openApplication(const std::filesystem::path& bundle,
                         const OpenConfiguration& configuration,
                         OpenCompletion completion) override {
        std::optional<OpenError> answer;
        {
            std::lock_guard guard(lock_);
            opened_.push_back(bundle);
            arguments_ = configuration.arguments;
            answer = failure_;
        }
        if (completion) completion(answer);
    }
    std::vector<RunningApplication> runningApplications(std::string_view identifier) override {
        std::lock_guard guard(lock_);
        if (running_ && identifier == *running_) return {RunningApplication{1, {}, {}}};
        return {};
    }

    void failOpens(std::optional<OpenError> failure) {
        std::lock_guard guard(lock_);
        failure_ = failure;
    }
    void setRunning(std::optional<std::string> identifier) {
        std::lock_guard guard(lock_);
        running_ = std::move(identifier);
    }
    std::vector<std::filesystem::path> opened() const {
        std::lock_guard guard(lock_);
        return opened_;
    }
    // What the last launch gave the executable.
    std::vector<std::string> arguments() const {
        std::lock_guard guard(lock_);
        return arguments_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::filesystem::path> opened_;  // guarded by lock_
    std::vector<std::string> arguments_;         // guarded by lock_
    std::optional<OpenError> failure_;           // guarded by lock_
    std::optional<std::string> running_;         // guarded by lock_
};

// A companion application bundle the link will launch: this user's, not writable by others,
// with the identifier the link expects under the world's "org.example" prefix and an
// executable that leaves at once.
inline std::filesystem::path makeCompanionBundle(
    const std::filesystem::path& at,
    const std::string& identifier = "org.example.monitor.companion") {
    std::filesystem::create_directories(at / "bin");
    std::ofstream(at / "bundle.json")
        << R"({"identifier": ")" << identifier << R"(", "executable": "bin/companion"})";
    std::ofstream(at / "bin" / "companion") << "#!/bin/sh\nexit 0\n";
    ::chmod((at / "bin" / "companion").c_str(), 0755);
    for (const auto& folder : {at, at / "bin"})
        ::chmod(folder.c_str(), 0755);  // whatever the umask
    ::chmod((at / "bundle.json").c_str(), 0644);
    return at;
}

// Everything a link controller talks to, on virtual time and in memory, with a temporary
// registry directory ("Monitor" in a fresh folder) and a fixed identity. Audio senders use real
// loopback sockets, counted. Must outlive the controllers made from it.
struct LinkWorld {
    // Phones subscribe over real loopback UDP: their control connections come from there too,
    // as the sender takes subscriptions only from a phone's control address.
    LinkWorld() { network->setClientHost("127.0.0.1"); }

    // Runs what the controllers left queued (a unit's last shutdown holds its controller, which
    // holds this runtime), so that nothing is left holding itself.
    ~LinkWorld() { runtime->runUntilIdle(); }

    struct SocketCount {
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
    };

    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    std::shared_ptr<Platform::SimulatedNetwork> network =
        std::make_shared<Platform::SimulatedNetwork>();
    TemporaryDirectory dir;
    std::filesystem::path registry = dir.path() / "Monitor";
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<Platform::Workspace> realWorkspace;  // used instead of the fake when set
    std::shared_ptr<Monitor::PairingTrustStore> trustStore =
        std::make_shared<Monitor::InMemoryPairingTrustStore>();
    std::optional<std::filesystem::path> bundleLocation;
    bool registryAvailable = true;  // false: no shared container, as without an app group
    std::shared_ptr<SocketCount> sockets = std::make_shared<SocketCount>();

    KALDROMonitorAU::MonitorLinkController::Collaborators collaborators() {
        KALDROMonitorAU::MonitorLinkController::Collaborators made;
        made.runtime = runtime;
        made.network = network;
        made.registryDirectory = [this]() -> std::optional<std::filesystem::path> {
            if (!registryAvailable) return std::nullopt;
            return registry;
        };
        made.workspace = realWorkspace ? realWorkspace
                                       : std::static_pointer_cast<Platform::Workspace>(workspace);
        made.mainBundleLocation = [this] { return bundleLocation; };
        made.trustStore = trustStore;
        made.identity = [] { return KALDROMonitorAU::LinkIdentity{"mac-TEST", "Studio", "1.0"}; };
        made.identifierPrefix = "org.example";
        made.senderOptions.sockets.socket = [count = sockets](int domain, int type, int protocol) {
            const int fd = ::socket(domain, type, protocol);
            if (fd >= 0) ++count->opened;
            return fd;
        };
        made.senderOptions.sockets.close = [count = sockets](int fd) {
            ++count->closed;
            return ::close(fd);
        };
        return made;
    }
};

}  // namespace TestSupport
