/*
 * Runs the network side of one plug-in instance: a host for peers' control messages, a sender that
 * streams audio from the ring, and a heartbeat that exchanges state with the companion app through
 * the registry directory. Activation starts the sender on the calling thread and queues the host
 * start and timers. Deactivation stops the sender at once and the rest after a delay, so a quick
 * reactivation finds the host still running. Port, timers and launch flags are changed on queue_;
 * senderLock_ guards the sender, lock_ the displayed state, and lifecycleLock_ orders activation
 * against stopping.
 */
#include "KALDROMonitorAU/MonitorLinkController.h"

#include <cmath>
#include <cstdio>

#include "KaldroBuildSettings.h"
#include "Monitor/pairing/KeychainPairingTrustStore.h"
#include "Platform/crypto/SecureRandom.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/Bundle.h"
#include "Platform/network/AsioNetwork.h"

namespace KALDROMonitorAU {

using Monitor::MonitorRegistry::AdvertiserStatus;
namespace Registry = Monitor::MonitorRegistry;
using Platform::seconds;

namespace {

// The silence limit spans four ping intervals, so one late answer does not reach it.
Monitor::MonitorPeerConnection::Timing hostTiming() {
    return {.pairingTimeout = 120, .pingInterval = 2, .silenceLimit = 8};
}

std::string prefixOr(const std::string& prefix) {
    return prefix.empty() ? std::string(Kaldro::BuildSettings::identifierPrefix) : prefix;
}

// A stream identifier in 1 … 2^32 − 1: never 0.
std::uint32_t newStreamID() {
    std::uint32_t value = 0;
    do {
        Platform::secureRandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&value), 4));
    } while (value == 0xFFFFFFFFu);
    return value + 1;
}

}  // namespace

MonitorLinkController::Collaborators MonitorLinkController::Collaborators::production() {
    const auto runtime = Platform::ThreadedRuntime::shared();
    Collaborators made;
    made.runtime = runtime;
    made.network = std::make_shared<Platform::AsioNetwork>(runtime);
    made.registryDirectory = [] { return Registry::defaultDirectory(); };
    made.workspace = std::make_shared<Platform::SystemWorkspace>();
    made.mainBundleLocation = [] { return Platform::mainBundleLocation(); };
    made.trustStore = std::make_shared<Monitor::KeychainPairingTrustStore>();
    made.identity = [] { return LinkIdentity::current(); };
    return made;
}

std::shared_ptr<MonitorLinkController> MonitorLinkController::make(Collaborators collaborators) {
    std::shared_ptr<MonitorLinkController> made(
        new MonitorLinkController(std::move(collaborators)));
    // Wiring waits until the shared_ptr exists: inside the constructor weak_from_this() would be
    // empty, and the handlers would never find their link.
    made->wireHost();
    return made;
}

// The later initialisers read collaborators_ and identity_, so both members must stay declared
// ahead of queue_ and host_ in the class; members are initialised in declaration order, not in the
// order written here.
MonitorLinkController::MonitorLinkController(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      instanceID_(Platform::UUID::random().uuidString()),
      identity_(currentIdentity()),
      queue_(collaborators_.runtime->makeQueue(prefixOr(collaborators_.identifierPrefix) +
                                               ".kaldro.monitor.link")),
      host_(std::make_shared<Monitor::MonitorHost>(
          identity_.deviceID, identity_.deviceName, identity_.appVersion, collaborators_.trustStore,
          false, 4, hostTiming(),
          Monitor::MonitorHost::Environment{collaborators_.runtime, collaborators_.network,
                                            collaborators_.identifierPrefix})) {}

std::string MonitorLinkController::companionIdentifier() const {
    return prefixOr(collaborators_.identifierPrefix) + ".monitor.companion";
}

// Asked afresh on each call, which is how entry() picks up a new device name; the device ID it
// writes stays the one stored at construction.
LinkIdentity MonitorLinkController::currentIdentity() const {
    return collaborators_.identity ? collaborators_.identity() : LinkIdentity::current();
}

// No queued stop can still be pending here, since the block from shutdownLocked() holds a
// shared_ptr to the link. The delayed stop holds a weak one and is simply cancelled.
MonitorLinkController::~MonitorLinkController() {
    if (pendingStop_) pendingStop_->cancel();
    if (auto sender = takeSender()) sender->stop();
}

void MonitorLinkController::wireHost() {
    // The link owns the host, so handlers holding a strong pointer back would keep both alive for
    // good.
    const std::weak_ptr<MonitorLinkController> weak = weak_from_this();
    host_->setHandlers(
        [weak](const Monitor::MonitorHost::Snapshot& snapshot) {
            const auto self = weak.lock();
            if (!self) return;
            const auto* listening =
                snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
            const std::uint16_t port = listening ? listening->port : 0;
            // Moved to queue_, where port_ and running_ are used; the weak pointer is locked again
            // because the link may go before the block runs.
            self->queue_->async([weak, port] {
                const auto link = weak.lock();
                if (!link) return;
                // Only the port goes into the entry: a peer connecting or leaving rewrites
                // nothing, or a stranger's connect-and-close loop would flush it to disk each time.
                if (link->port_ == port) return;
                link->port_ = port;
                // A new port is published at once instead of at the next timer tick. A port of 0
                // takes the same path and turns the advertising state to Idle.
                if (link->running_) link->runHeartbeat();
            });
        },
        [weak](const Platform::UUID& peer, const Monitor::ControlMessage& message) {
            const auto self = weak.lock();
            if (!self) return;
            if (const auto* command = std::get_if<Monitor::TransportCommand>(&message.payload)) {
                self->queue_->async([weak, peer, command = *command] {
                    if (const auto link = weak.lock()) link->handleTransportCommand(peer, command);
                });
            } else if (const auto* nack =
                           std::get_if<Monitor::ControlMessage::Nack>(&message.payload)) {
                // Handled on the calling thread without a hop to queue_, so a resend is not held
                // up by a heartbeat's file work; currentSender() takes the lock it needs.
                if (const auto sender = self->currentSender()) {
                    sender->retransmit(peer, nack->streamID, nack->sequences);
                }
            }
        });
}

std::optional<Monitor::AudioSender::Stats> MonitorLinkController::senderStats() const {
    if (const auto sender = currentSender()) return sender->snapshot();
    return std::nullopt;
}

std::shared_ptr<Monitor::AudioSender> MonitorLinkController::currentSender() const {
    std::lock_guard guard(senderLock_);
    return sender_;
}

// Emptying the field under the lock gives the sender to a single caller to stop. The port is
// cleared in the same step, so entry() cannot list an audio port whose sender was already taken.
std::shared_ptr<Monitor::AudioSender> MonitorLinkController::takeSender() {
    std::lock_guard guard(senderLock_);
    audioPort_ = 0;
    return std::exchange(sender_, nullptr);
}

void MonitorLinkController::activate(std::int64_t channels,
                                     std::shared_ptr<Monitor::AudioRing> ring,
                                     std::shared_ptr<Monitor::TransportTap> tap,
                                     double sampleRate) {
    const std::lock_guard lifecycle(lifecycleLock_);
    // Counted before anything is queued, so a delayed stop that is already running can see that it
    // has been overtaken.
    activations_.fetch_add(1, std::memory_order_acq_rel);
    const std::weak_ptr<MonitorLinkController> weak = weak_from_this();
    queue_->async([weak] {
        const auto self = weak.lock();
        if (!self || !self->pendingStop_) return;
        self->pendingStop_->cancel();
        self->pendingStop_.reset();
    });

    // Covers a second activation with no deactivate() between: the old sender stops before its
    // replacement is started.
    if (const auto previous = currentSender()) previous->stop();
    const auto streamID = newStreamID();
    const auto rate = static_cast<std::uint32_t>(std::lround(sampleRate));
    // The sender's callbacks hold the host weakly and return empty hosts or keys once it is gone,
    // so a sender does not prolong the host's life.
    const std::weak_ptr<Monitor::MonitorHost> weakHost = host_;
    auto senderOptions = collaborators_.senderOptions;
    senderOptions.hosts = [weakHost] {
        const auto host = weakHost.lock();
        return host ? host->peerHosts() : Monitor::MonitorHost::PeerHosts{};
    };
    auto sender = std::make_shared<Monitor::AudioSender>(
        std::move(ring), streamID, rate, channels, framesPerPacket,
        [weakHost] {
            const auto host = weakHost.lock();
            return host ? host->audioKeys() : Monitor::AudioSender::Keys{};
        },
        std::move(senderOptions));
    std::uint16_t audioPort = 0;
    // A port of 0 is treated like a failed start, because peers would have nowhere to reach the
    // audio.
    if (const auto started = sender->start(); started && *started != 0) {
        audioPort = *started;
    } else {
        sender.reset();  // no audio; the control side still works
    }
    {
        std::lock_guard guard(senderLock_);
        sender_ = sender;
        audioPort_ = audioPort;
    }
    // Set after the start attempt, when the port is known. If audio failed, the stream is still
    // described, with port 0.
    host_->setStreamInfo(Monitor::StreamInfo{
        streamID, rate, static_cast<std::uint8_t>(std::clamp<std::int64_t>(channels, 0, 255)),
        audioPort, std::nullopt});

    queue_->async([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // Started from the queue that also stops it, in call order: the later call wins.
        self->host_->start();
        // On reactivation within the stop delay the heartbeat is already running, and a second
        // timer would replace it and restart its interval.
        if (self->running_) return;
        self->running_ = true;
        self->heartbeat_ = std::make_unique<Platform::DispatchTimer>(
            self->queue_, seconds(heartbeatFirst), seconds(heartbeatInterval),
            std::chrono::nanoseconds(0), [weak] {
                if (const auto link = weak.lock()) link->runHeartbeat();
            });
    });
    // Queued behind the block above, so running_ is already true when the transport timer is
    // created; transportTick() does nothing without it.
    queue_->async([weak, tap = std::move(tap)]() mutable {
        if (const auto self = weak.lock()) self->setUpTransport(std::move(tap));
    });
}

// Audio ends before this returns. The control side is left up for stopDelay, and a repeated call
// cancels the earlier delayed stop, so the delay counts from the latest one.
void MonitorLinkController::deactivate() {
    const std::lock_guard lifecycle(lifecycleLock_);
    if (const auto sender = takeSender()) sender->stop();
    const std::weak_ptr<MonitorLinkController> weak = weak_from_this();
    queue_->async([weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (self->pendingStop_) self->pendingStop_->cancel();
        // The count is remembered with the delayed item. If it was 3 here and an activation raises
        // it to 4, the item finds 4 instead of 3 and leaves everything running.
        const auto activations = self->activations_.load(std::memory_order_acquire);
        self->pendingStop_ = self->queue_->asyncAfter(seconds(stopDelay), [weak, activations] {
            const auto link = weak.lock();
            if (!link) return;
            // An activation that came while this item was already running has not cancelled it
            // yet; its sender and host must not be stopped. Under the lifecycle lock, one that
            // comes later queues its host start behind this stop.
            const std::lock_guard ordered(link->lifecycleLock_);
            if (link->activations_.load(std::memory_order_acquire) != activations) return;
            link->shutdownLocked();
        });
    });
}

void MonitorLinkController::shutdown() {
    const std::lock_guard lifecycle(lifecycleLock_);
    shutdownLocked();
}

// The caller must hold lifecycleLock_, as shutdown() and the delayed stop do; otherwise an
// activation could slip in between taking the sender and queueing the stop.
void MonitorLinkController::shutdownLocked() {
    if (const auto sender = takeSender()) sender->stop();
    // The host stops on the queue, after the pending commands are answered: replies sent once
    // it has said "bye" would reach nobody.
    if (queue_->isCurrent()) {
        stopOnQueue();
        return;
    }
    {
        const std::lock_guard guard(stopLock_);
        ++stopsAsked_;
    }
    // Held until the block has run: the entry must go even when the unit is going away.
    queue_->async([self = shared_from_this()] {
        self->stopOnQueue();
        const std::lock_guard guard(self->stopLock_);
        ++self->stopsDone_;
        self->stopped_.notify_all();
    });
}

// Returns true at once if no queued stop is outstanding, and false if patience runs out first.
// Comparing counts instead of a flag means that two stops asked for must both be done.
bool MonitorLinkController::waitUntilStopped(std::chrono::milliseconds patience) {
    std::unique_lock guard(stopLock_);
    return stopped_.wait_for(guard, patience, [this] { return stopsDone_ >= stopsAsked_; });
}

void MonitorLinkController::stopOnQueue() {
    answerPendingCommands();
    host_->stop();
    if (pendingStop_) pendingStop_->cancel();
    pendingStop_.reset();
    // With the flag and both timers cleared, a heartbeat block still in the queue ends early and
    // cannot write back the entry removed below.
    running_ = false;
    heartbeat_.reset();
    transportTimer_.reset();
    tap_.reset();
    // Makes a later report of the same port count as a change, so a restarted link publishes it
    // straight away.
    port_ = 0;
    if (const auto directory = collaborators_.registryDirectory())
        Registry::remove(instanceID_, *directory);
    setAdvertising({Advertising::Idle{}});
}

void MonitorLinkController::retryAppLaunch() {
    queue_->async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        // requestAppLaunch() ignores calls while this is set, so clearing it is what permits
        // another attempt. The heartbeat then tries immediately if no companion reports.
        self->launchRequested_ = false;
        self->launchFailed_ = false;
        self->runHeartbeat();
    });
}

MonitorLinkController::Advertising MonitorLinkController::advertising() const {
    std::lock_guard guard(lock_);
    return advertising_;
}

bool MonitorLinkController::standbyShown() const {
    std::lock_guard guard(lock_);
    return standbyShown_;
}

void MonitorLinkController::setAdvertising(Advertising advertising) {
    std::lock_guard guard(lock_);
    advertising_ = std::move(advertising);
}

// Each pass writes this instance's entry first and then reads the companion's status, so the
// companion can learn of the instance even while its own report is absent.
void MonitorLinkController::runHeartbeat() {
    // A companion this plug-in started and that ended (a crash) leaves no zombie behind.
    if (collaborators_.workspace) collaborators_.workspace->reapEnded();
    // Without a listening port there is nothing a peer could connect to, so no entry is written
    // and no companion is launched.
    if (!running_ || port_ == 0) {
        setAdvertising({Advertising::Idle{}});
        return;
    }
    const auto directory = collaborators_.registryDirectory();
    // Another user's directory, or a link, is no registry of ours: nothing written or launched.
    if (!directory || !Registry::isUsable(*directory)) {
        setAdvertising({Advertising::Failed{0}});
        return;
    }
    const double now = wallNow();
    writeEntryAndDecideStandby(*directory, now);
    const auto status = Registry::readAdvertiser(*directory, now);
    if (!status) {
        // Called on each heartbeat without a status, but it acts on the first one alone. Failure
        // is shown once launchPatience has passed since then, and it stays until a status appears
        // or a retry clears it.
        requestAppLaunch();
        if (launchRequestedAt_ && monotonicNow() - *launchRequestedAt_ > launchPatience)
            launchFailed_ = true;
        setAdvertising({Advertising::WaitingForApp{launchFailed_}});
        return;
    }
    launchFailed_ = false;
    // The companion is there: should it go (a crash), the next absence may launch it again,
    // once.
    launchRequested_ = false;
    launchRequestedAt_.reset();
    relaySong(*directory, now);
    const auto entry = status->entries.find(instanceID_);
    // An entry the companion has not listed yet is shown just like one it is still registering.
    if (entry == status->entries.end() ||
        entry->second.state == AdvertiserStatus::State::registering) {
        setAdvertising({Advertising::Registering{}});
    } else if (entry->second.state == AdvertiserStatus::State::registered) {
        setAdvertising({Advertising::Advertised{entry->second.name}});
    } else {
        setAdvertising({Advertising::Failed{entry->second.errorCode.value_or(0)}});
    }
}

void MonitorLinkController::requestAppLaunch() {
    if (launchRequested_) return;
    // Set before any early return, so a failed or skipped launch is not repeated on every
    // heartbeat.
    launchRequested_ = true;
    launchRequestedAt_ = monotonicNow();

    // The plug-in lies three levels inside the companion application's bundle.
    std::optional<std::filesystem::path> containing;
    if (const auto location = collaborators_.mainBundleLocation()) {
        // For Outer.app/Contents/PlugIns/Unit.appex, the three steps up give PlugIns, Contents and
        // then Outer.app.
        containing = location->parent_path().parent_path().parent_path();
        if (const auto bundle = Platform::Bundle::at(*containing);
            bundle && bundle->identifier &&
            !collaborators_.workspace->runningApplications(*bundle->identifier).empty()) {
            // The request time stays set, so a running companion that never reports still ends up
            // as a failed launch once the patience is over.
            return;  // running already: its report is awaited
        }
    }
    std::optional<std::filesystem::path> target;
    if (const auto directory = collaborators_.registryDirectory())
        target = Registry::lastAppURL(*directory);
    // The recorded application path comes first; the bundle around the plug-in is the fallback
    // when none is recorded.
    if (!target) target = containing;
    // "appPath" is written where others might write too: only the companion, installed where
    // no other user can have changed it, is started.
    const auto bundle = target ? Platform::Bundle::at(*target) : std::nullopt;
    // The order matters: a bundle exists only if target does, so testing it first protects the
    // dereferences that follow.
    if (!bundle || target->extension() != ".app" || bundle->identifier != companionIdentifier() ||
        !bundle->isSafeToLaunch()) {
        launchFailed_ = true;
        return;
    }
    char idle[32];
    // Formatted with %g, a whole number loses its decimals: 30.0 is passed as "30".
    std::snprintf(idle, sizeof idle, "%g", collaborators_.companionIdleExit);
    collaborators_.workspace->openApplication(
        *target,
        {.activates = false, .addsToRecentItems = false, .arguments = {"--idle-exit", idle}},
        [weak = weak_from_this()](std::optional<Platform::Workspace::OpenError> failure) {
            if (!failure) return;
            const auto self = weak.lock();
            if (!self) return;
            // launchFailed_ belongs to queue_, so the result is handed over there whichever thread
            // reports it. The next heartbeat without a status then shows the failure.
            self->queue_->async([weak] {
                if (const auto link = weak.lock()) link->launchFailed_ = true;
            });
        });
}

}  // namespace KALDROMonitorAU
