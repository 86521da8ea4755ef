#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "KALDROMonitorAU/LinkIdentity.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioSender.h"
#include "Monitor/audio/TransportTap.h"
#include "Monitor/net/MonitorHost.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/workspace/Workspace.h"

namespace KALDROMonitorAU {

// Per-instance orchestration of the network side: the control host phones pair with, the audio
// sender of each activation, this instance's registry entry and standby decision, transport
// and song publishing, and the relay of phones' commands to the companion application.
//
// Threads: `activate`, `deactivate` and `shutdown` come from the host's threads and do their
// sender and host work there; everything periodic (2 s heartbeat, 50 ms transport tick, the
// deferred stop) and all other state lives on `queue`. The panel reads `advertising` and
// `standbyShown` under `lock`; the sender is swapped under `senderLock`, never held while
// calling into it. Timers, work items and the host's callbacks hold the controller weakly.
// Must be owned by a `std::shared_ptr` (see `make`). Constructing it opens nothing.
class MonitorLinkController : public std::enable_shared_from_this<MonitorLinkController> {
  public:
    struct Advertising {
        struct Idle {
            friend bool operator==(const Idle&, const Idle&) = default;
        };
        struct Registering {
            friend bool operator==(const Registering&, const Registering&) = default;
        };
        struct Advertised {
            std::optional<std::string> name;
            friend bool operator==(const Advertised&, const Advertised&) = default;
        };
        struct WaitingForApp {
            bool launchFailed = false;
            friend bool operator==(const WaitingForApp&, const WaitingForApp&) = default;
        };
        struct Failed {
            std::int32_t code = 0;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        std::variant<Idle, Registering, Advertised, WaitingForApp, Failed> value;

        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&value);
        }
        friend bool operator==(const Advertising&, const Advertising&) = default;
    };

    // Everything the controller talks to, so tests can run it on virtual time, in-memory
    // sockets, a temporary registry and a fake desktop.
    struct Collaborators {
        std::shared_ptr<Platform::DispatchRuntime> runtime;
        std::shared_ptr<Platform::Network> network;
        std::function<std::optional<std::filesystem::path>()> registryDirectory;
        std::shared_ptr<Platform::Workspace> workspace;
        std::function<std::optional<std::filesystem::path>()> mainBundleLocation;
        std::shared_ptr<Monitor::PairingTrustStore> trustStore;
        std::function<LinkIdentity()> identity;
        Monitor::AudioSender::Options senderOptions;
        std::string identifierPrefix;  // empty: the build's setting
        // A companion this link starts leaves after this many seconds without any instance;
        // one the user starts runs until stopped.
        double companionIdleExit = 300;

        // The process-wide threaded runtime, real sockets, the registry's default directory,
        // the desktop's workspace, the keychain.
        static Collaborators production();
    };

    static constexpr double heartbeatFirst = 0.5;
    static constexpr double heartbeatInterval = 2.0;
    static constexpr double transportInterval = 0.05;
    static constexpr double transportLeeway = 0.01;
    static constexpr double stopDelay = 20.0;
    static constexpr double launchPatience = 8.0;
    static constexpr double myIdle = 5.0;
    static constexpr double othersActive = 3.0;
    static constexpr std::int64_t framesPerPacket = 128;
    // Commands one phone may have waiting for the companion at once.
    static constexpr std::int64_t maxPendingCommandsPerPeer = 32;
    // How long a relayed command waits for the companion's result before the phone is told
    // "appNotResponding".
    static double timeoutFor(Monitor::TransportCommand::Action action);

    static std::shared_ptr<MonitorLinkController> make(Collaborators collaborators);
    ~MonitorLinkController();
    MonitorLinkController(const MonitorLinkController&) = delete;
    MonitorLinkController& operator=(const MonitorLinkController&) = delete;

    // Render resources were allocated: a new sender streams `ring`, the host listens, the
    // timers run. Host thread.
    void activate(std::int64_t channels, std::shared_ptr<Monitor::AudioRing> ring,
                  std::shared_ptr<Monitor::TransportTap> tap, double sampleRate);
    // Render resources were released: the sender stops now, the rest 20 s later unless the
    // unit is activated again. Host thread.
    void deactivate();
    // Stops everything and removes this instance's registry entry. Any thread.
    void shutdown();
    // Waits until every `shutdown` asked for so far has run on the link's queue, or `patience`
    // has passed; true if they ran. For hosts that unload the plug-in or end their process
    // right after destroying it, which would otherwise leave the entry behind and the phones
    // without a "bye". Never on the link's queue, and only with a runtime that runs by itself.
    bool waitUntilStopped(std::chrono::milliseconds patience);
    // Clears the launch flags and runs a heartbeat at once (the panel's button).
    void retryAppLaunch();

    Advertising advertising() const;  // any thread
    bool standbyShown() const;        // any thread
    // The current sender's counters; absent while no sender runs. Any thread.
    std::optional<Monitor::AudioSender::Stats> senderStats() const;
    const std::shared_ptr<Monitor::MonitorHost>& host() const { return host_; }
    const std::shared_ptr<Platform::DispatchQueue>& queue() const { return queue_; }
    const std::string& instanceID() const { return instanceID_; }

  private:
    struct PendingCommand {
        Platform::UUID peer;
        double at = 0;  // monotonic
        double timeout = 0;
        Monitor::TransportCommand::Action action{};
    };

    explicit MonitorLinkController(Collaborators collaborators);
    void wireHost();
    LinkIdentity currentIdentity() const;
    // The bundle identifier of the companion application: the only one the link launches.
    std::string companionIdentifier() const;

    // Lifecycle (MonitorLinkController.cpp).
    std::shared_ptr<Monitor::AudioSender> currentSender() const;
    std::shared_ptr<Monitor::AudioSender> takeSender();
    void runHeartbeat();
    void requestAppLaunch();
    void setAdvertising(Advertising advertising);
    void shutdownLocked();
    void stopOnQueue();

    // Entry and standby (LinkStandby.cpp).
    Monitor::MonitorRegistry::Instance entry(double now) const;
    void writeEntryAndDecideStandby(const std::filesystem::path& directory, double now);
    void writeEntryNow(const std::filesystem::path& directory, double now);

    // Transport and song (LinkTransport.cpp).
    void setUpTransport(std::shared_ptr<Monitor::TransportTap> tap);
    void transportTick();
    std::optional<Monitor::ControlMessage> transportMessage(const Monitor::TransportEvent& event,
                                                            std::uint64_t base, bool playing) const;
    void relaySong(const std::filesystem::path& directory, double now);

    // Command relay (LinkCommands.cpp).
    void handleTransportCommand(const Platform::UUID& peer,
                                const Monitor::TransportCommand& command);
    void pollCommandResults();
    void answerPendingCommands();
    void reply(const Platform::UUID& peer, const Platform::UUID& id,
               Monitor::TransportResult::Outcome outcome);

    double wallNow() const { return queue_->wallNow(); }
    // For durations measured here alone: unlike the wall clock, it never steps.
    double monotonicNow() const {
        return Platform::inSeconds(queue_->now() - Platform::DispatchTime{});
    }

    const Collaborators collaborators_;
    const std::string instanceID_;
    const LinkIdentity identity_;
    const std::shared_ptr<Platform::DispatchQueue> queue_;
    const std::shared_ptr<Monitor::MonitorHost> host_;

    mutable std::mutex lock_;
    Advertising advertising_;    // guarded by lock_
    bool standbyShown_ = false;  // guarded by lock_

    std::atomic<std::uint64_t> activations_{0};  // any thread: counts `activate` calls
    // Orders activate, deactivate and shutdown, whichever threads call them: each queues its
    // host start or stop while holding it, so the host ends as the latest call left it.
    std::mutex lifecycleLock_;

    std::mutex stopLock_;
    std::condition_variable stopped_;
    std::uint64_t stopsAsked_ = 0, stopsDone_ = 0;  // guarded by stopLock_

    mutable std::mutex senderLock_;
    std::shared_ptr<Monitor::AudioSender> sender_;  // guarded by senderLock_
    std::uint16_t audioPort_ = 0;                   // sender_'s; guarded by senderLock_

    // On `queue_` only.
    std::unique_ptr<Platform::DispatchTimer> heartbeat_;
    std::uint16_t port_ = 0;
    bool launchRequested_ = false;
    std::optional<double> launchRequestedAt_;  // monotonic
    bool launchFailed_ = false;
    bool running_ = false;
    std::shared_ptr<Monitor::TransportTap> tap_;
    std::unique_ptr<Platform::DispatchTimer> transportTimer_;
    std::int64_t transportTicks_ = 0;
    std::optional<std::uint64_t> lastSnapshotStream_;
    std::int64_t idleTicks_ = 0;
    std::optional<double> lastRenderAt_;
    bool standby_ = false;
    std::map<Platform::UUID, PendingCommand> pendingCommands_;
    std::optional<bool> lastCycling_;
    std::optional<bool> lastRecording_;
    std::optional<double> trackOverviewsModified_;
    std::optional<std::string> trackOverviewsProject_;
    std::shared_ptr<Platform::DispatchWorkItem> pendingStop_;
};

}  // namespace KALDROMonitorAU
