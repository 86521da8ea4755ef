#include "ListenSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "Monitor/net/MonitorService.h"
#include "Monitor/pairing/PairingHandshake.h"
#include "Platform/network/NWError.h"

namespace KaldroListen {

namespace {

using Monitor::PeerCloseReason;
using Monitor::PeerStatus;

// Exit codes, one per way a session ends.
constexpr int exitNetwork = StreamWatch::exitNetwork;
constexpr int exitRejected = 3;
constexpr int exitTimedOut = 4;
constexpr int exitStreamStopped = StreamWatch::exitStreamStopped;
constexpr int exitNotThePlugIn = 6;

std::string explain(const PeerCloseReason& reason, const std::string& where) {
    switch (reason.kind) {
        case PeerCloseReason::Case::network:
            if (reason.text.rfind("DNS ", 0) == 0) {
                return "cannot find the host of " + where + " (" +
                       Platform::explainNetworkError(reason.text) + ")";
            }
            return "cannot reach the plug-in at " + where + ": " +
                   Platform::explainNetworkError(reason.text, "the plug-in");
        case PeerCloseReason::Case::rejected:
            return "the plug-in refused the pairing: the code was not confirmed on its panel";
        case PeerCloseReason::Case::timedOut:
            return "pairing timed out: nobody confirmed the code on the plug-in's panel";
        case PeerCloseReason::Case::peerClosed:
            return "the plug-in closed the connection";
        case PeerCloseReason::Case::silent:
            return "the plug-in stopped answering";
        case PeerCloseReason::Case::localNetworkDenied:
            return "local network access is not allowed";
        case PeerCloseReason::Case::protocolError:
            if (reason.text == "downgrade")
                return "refused: this computer paired with the plug-in in security version 2, and "
                       "it now offered only version 1; someone on the network may be removing it";
            if (reason.text == "legacyPairingRefused")
                return "the plug-in speaks only security version 1, whose code someone on the "
                       "network can forge; pair anyway with --legacy-pairing";
            if (reason.text == "proofRefused")
                return "the plug-in's proof does not match the key stored for it: it may be "
                       "another program posing as it";
            if (reason.text == "commitmentMismatch" || reason.text == "record")
                return "the plug-in's messages arrived changed, repeated or out of order: someone "
                       "on the network may be interfering";
            return "the plug-in spoke a protocol this program does not understand (" + reason.text +
                   ")";
        case PeerCloseReason::Case::cancelled:
            return {};
    }
    return reason.description();
}

int exitCodeFor(const PeerCloseReason& reason, bool wasConnected) {
    if (reason.kind == PeerCloseReason::Case::protocolError &&
        (reason.text == "downgrade" || reason.text == "proofRefused"))
        return exitNotThePlugIn;
    if (reason.kind == PeerCloseReason::Case::protocolError &&
        reason.text == "legacyPairingRefused")
        return exitRejected;
    switch (reason.kind) {
        case PeerCloseReason::Case::rejected:
            return exitRejected;
        case PeerCloseReason::Case::timedOut:
            return exitTimedOut;
        case PeerCloseReason::Case::cancelled:
            return 0;
        default:
            return wasConnected ? exitStreamStopped : exitNetwork;
    }
}

}  // namespace

// The session's trust store as the connection sees it: a key from a new pairing is kept here
// until the user has compared the code, and only then stored for good.
class ListenSession::HeldTrustStore final : public Monitor::PairingTrustStore {
  public:
    explicit HeldTrustStore(std::shared_ptr<Monitor::PairingTrustStore> inner)
        : inner_(std::move(inner)) {}

    std::optional<Platform::SymmetricKey> longTermKey(std::string_view id) override {
        return inner_->longTermKey(id);
    }
    std::int64_t securityVersion(std::string_view id) override {
        return inner_->securityVersion(id);
    }
    using PairingTrustStore::save;
    bool save(const Platform::SymmetricKey& key, std::string_view id,
              std::int64_t securityVersion) override {
        std::lock_guard guard(lock_);
        // The key already stored, now known to be spoken in a higher version: nothing new to
        // consent to, and the version must stick at once.
        if (released_ || inner_->longTermKey(id) == key)
            return inner_->save(key, id, securityVersion);
        pending_ = Pending{std::string(id), key, securityVersion};
        return true;
    }
    void remove(std::string_view id) override { inner_->remove(id); }

    // From now on keys are stored; one held so far is stored now.
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        if (pending_) (void)inner_->save(pending_->key, pending_->id, pending_->securityVersion);
        pending_.reset();
    }

  private:
    std::shared_ptr<Monitor::PairingTrustStore> inner_;
    std::mutex lock_;
    bool released_ = false;  // guarded by lock_
    struct Pending {
        std::string id;
        Platform::SymmetricKey key;
        std::int64_t securityVersion;
    };
    std::optional<Pending> pending_;  // guarded by lock_
};

std::shared_ptr<ListenSession> ListenSession::make(
    Options options, std::shared_ptr<Monitor::PairingTrustStore> store,
    std::shared_ptr<Platform::DispatchRuntime> runtime, std::shared_ptr<Platform::Network> network,
    Events events) {
    return std::shared_ptr<ListenSession>(new ListenSession(std::move(options), std::move(store),
                                                            std::move(runtime), std::move(network),
                                                            std::move(events)));
}

ListenSession::ListenSession(Options options, std::shared_ptr<Monitor::PairingTrustStore> store,
                             std::shared_ptr<Platform::DispatchRuntime> runtime,
                             std::shared_ptr<Platform::Network> network, Events events)
    : options_(std::move(options)),
      store_(std::move(store)),
      held_(std::make_shared<HeldTrustStore>(store_)),
      runtime_(std::move(runtime)),
      network_(std::move(network)),
      events_(std::move(events)),
      queue_(runtime_->makeQueue("kaldro.listen.session")),
      watch_(options_.streamPatienceSeconds),
      mode_(options_.mode) {}

ListenSession::~ListenSession() {
    if (connection_ && !saidBye_.exchange(true)) connection_->cancel();
    if (auto receiver = this->receiver()) receiver->stop();
}

Monitor::AudioReceiver::Config ListenSession::receiverConfig(double periodMs, double targetMs) {
    const bool periodKnown = periodMs > 0;
    Monitor::AudioReceiver::Config config;
    // NACKs as soon as a gap is seen and again each round trip while they can still help, a
    // LAN's round trip being a few milliseconds; the cap only guards against a sender that
    // never answers.
    config.nackRetryMarginMs = 2;
    config.maxNackAttempts = 8;
    // With NACKs on their own timer, the tick only renews the subscription and reports.
    config.housekeepingIntervalMs = 100;
    // With a known period the ring holds a period and a little more, and is part of the
    // latency asked for; without one, its 30 ms stay on top: the jitter buffer needs the room.
    config.ringInsideTarget = periodKnown;
    config.minimumJitterMs = minimumJitterMs;
    // The spare rides out the moments when this process and the sound server both stall and
    // the server then takes several periods at once to catch up (PipeWire does), up to the
    // most, which leaves the rest of the target to recovering lost packets.
    config.periodSpareMs =
        std::clamp(targetMs - 2 * periodMs - minimumJitterMs, periodSpareMs, mostPeriodSpareMs);
    if (lowTarget(periodMs, targetMs)) {
        // Asked for less than that leaves room for: the ring keeps a period more (one burst
        // that comes after the output's read, not before it) and the jitter buffer its least.
        config.periodSpareMs = lowestSpareMs(periodMs);
        config.minimumJitterMs = lowestJitterMs;
    }
    config.pumpOnArrival = true;
    // JACK and PipeWire say when they next read: the ring is topped up just before, and the
    // rest of the target stays in the jitter buffer, where a lost packet can still be resent.
    if (periodKnown) config.pumpLeadMs = pumpLeadMs;
    // Room in the ring for a second period taken at once (a driver catching up after a
    // stall), which would otherwise cost a period's silence and as much skipped, where the
    // target leaves room for it.
    if (periodKnown && !lowTarget(periodMs, targetMs))
        config.readSpareMs = std::min(config.periodSpareMs, periodMs + config.readSpareMs);
    // Two clocks never agree: follow the plug-in's by resampling instead of trimming.
    config.driftControl = true;
    return config;
}

double ListenSession::targetLatencyMs(double latencyMs, std::int64_t periodFrames,
                                      std::uint32_t sampleRate) {
    if (periodFrames <= 0 || sampleRate == 0) return latencyMs;
    // The ring's goal (a period and the spare) counts inside the target. What the jitter
    // buffer keeps must cover a period taken at once and the network's jitter besides.
    const double periodMs = static_cast<double>(periodFrames) * 1000 / sampleRate;
    if (periodMs > shortPeriodMs) return std::max(latencyMs, comfortableTargetMs(periodMs));
    return std::max(latencyMs, lowestTargetMs(periodMs));
}

Monitor::MonitorPeerConnection::Timing ListenSession::timing() const {
    Monitor::MonitorPeerConnection::Timing timing;
    timing.exchangeTimeout = std::min(timing.exchangeTimeout, options_.answerTimeoutSeconds);
    return timing;
}

void ListenSession::start() {
    auto weak = weak_from_this();
    connection_ = std::make_shared<Monitor::MonitorPeerConnection>(
        network_->makeConnection(Platform::NWEndpoint::hostPort(options_.host, options_.port),
                                 Monitor::MonitorService::tcpParameters()),
        Monitor::PairingCoordinator::Role::guest,
        Monitor::PairingHandshake(options_.deviceID, options_.deviceName, "linux",
                                  options_.securityVersion),
        held_, queue_, timing(),
        [weak](Monitor::MonitorPeerConnection& connection, const Monitor::PeerEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
                // On the connection's queue, where the session key may be read.
                if (changed->info.status.is<PeerStatus::Connected>()) {
                    self->key_ = connection.datagramKeys();
                }
            }
            self->onEvent(event);
        },
        Monitor::PairingCoordinator::Options{options_.legacyPairing, nullptr});
    connection_->start();
}

void ListenSession::stop() {
    end(0, {});
    const auto bye = [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->saidBye_.exchange(true)) return;
        if (self->connection_) self->connection_->cancel();
    };
    const auto receiver = this->receiver();
    if (!receiver) return bye();
    // The receiver's queue is not the connection's: "bye" waits for the unsubscribe.
    receiver->stop([queue = queue_, bye] { queue->asyncAfter(byeAfterUnsubscribe, bye); });
    queue_->asyncAfter(byeAfter, bye);
}

void ListenSession::setMode(Monitor::MonitorMode mode) {
    std::lock_guard guard(lock_);
    mode_ = mode;
    if (receiver_) receiver_->setMode(mode);
}

void ListenSession::command(Monitor::TransportCommand::Action action) {
    Monitor::TransportCommand command;
    command.id = Platform::UUID::random();
    command.action = action;
    {
        std::lock_guard guard(lock_);
        // Only what a user could have pressed recently: answers older than these are dropped.
        if (pendingCommands_.size() >= 16) pendingCommands_.erase(pendingCommands_.begin());
        pendingCommands_.emplace_back(command.id, action);
    }
    if (connection_) connection_->send(Monitor::ControlMessage{command});
}

void ListenSession::answerCode(bool same) {
    queue_->async([weak = weak_from_this(), same] {
        const auto self = weak.lock();
        if (!self || self->consent_) return;
        if (same) return self->consented();
        self->end(exitRejected, "the codes differ: not paired, no key kept");
        if (self->connection_) self->connection_->cancel();
    });
}

void ListenSession::consented() {
    consent_ = true;
    held_->release();
    if (auto stream = std::exchange(heldStream_, std::nullopt)) startReceiver(*stream);
}

std::optional<ListenSession::Ending> ListenSession::ending() const {
    std::lock_guard guard(lock_);
    return ending_;
}

ListenSession::View ListenSession::view() const {
    std::lock_guard guard(lock_);
    auto view = view_;
    if (options_.outputPeriodFrames) view.outputPeriodFrames = options_.outputPeriodFrames();
    return view;
}

std::shared_ptr<Monitor::AudioReceiver> ListenSession::receiver() const {
    std::lock_guard guard(lock_);
    return receiver_;
}

void ListenSession::end(int exitCode, std::string line) {
    std::lock_guard guard(lock_);
    if (!ending_) ending_ = Ending{exitCode, std::move(line)};
}

void ListenSession::onEvent(const Monitor::PeerEvent& event) {
    if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
        onStatus(changed->info);
    } else {
        onMessage(std::get<Monitor::PeerEvent::Message>(event.value).message);
    }
}

void ListenSession::onStatus(const Monitor::PeerInfo& info) {
    {
        std::lock_guard guard(lock_);
        view_.roundTripMilliseconds = info.roundTripMilliseconds;
        if (receiver_ && info.roundTripMilliseconds)
            receiver_->seedRoundTrip(*info.roundTripMilliseconds / 1000);
        if (info.peerName) view_.peerName = *info.peerName;
        view_.securityVersion = info.securityVersion;
    }
    if (const auto* awaiting = info.status.as<PeerStatus::AwaitingConfirmation>()) {
        // A stored key the plug-in could not prove: whoever answers may be posing as it, and
        // a pairing would replace the key of the real one.
        if (info.peerDeviceID && store_->longTermKey(*info.peerDeviceID) && !options_.repair) {
            end(exitNotThePlugIn,
                "this computer is paired with the plug-in " + *info.peerDeviceID +
                    ", but it did not prove it holds that key: it may be another program posing "
                    "as it. If its key was reset there, pair again with --repair");
            if (connection_) connection_->cancel();
            return;
        }
        newPairing_ = true;
        if (options_.codeConfirmed) consented();
        if (events_.pairingCode) events_.pairingCode(awaiting->code);
    } else if (const auto* connected = info.status.as<PeerStatus::Connected>()) {
        if (!wasConnected_ && events_.connected)
            events_.connected(connected->resumed, info.securityVersion);
        wasConnected_ = true;
    } else if (const auto* closed = info.status.as<PeerStatus::Closed>()) {
        if (auto receiver = this->receiver()) receiver->stop();
        const auto where = options_.host + ":" + std::to_string(options_.port);
        if (closed->reason.kind == PeerCloseReason::Case::timedOut && !newPairing_ &&
            !wasConnected_) {
            // No code was ever shown: nobody was asked to confirm anything.
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timing().exchangeTimeout);
            end(exitTimedOut, "the program at " + where + " did not answer the pairing within " +
                                  seconds + " s: it may not be a KALDRO Monitor plug-in");
            return;
        }
        end(exitCodeFor(closed->reason, wasConnected_), explain(closed->reason, where));
    }
}

void ListenSession::onMessage(const Monitor::ControlMessage& message) {
    using Kind = Monitor::ControlMessage::Kind;
    switch (message.kind()) {
        case Kind::streamInfo:
            startReceiver(std::get<Monitor::StreamInfo>(message.payload));
            break;
        case Kind::transport: {
            const auto& transport = std::get<Monitor::Transport>(message.payload);
            if (auto receiver = this->receiver()) receiver->addTransport(transport);
            std::lock_guard guard(lock_);
            view_.transport = transport;
            break;
        }
        case Kind::transportResult: {
            const auto& result = std::get<Monitor::TransportResult>(message.payload);
            std::optional<Monitor::TransportCommand::Action> action;
            {
                std::lock_guard guard(lock_);
                const auto found =
                    std::find_if(pendingCommands_.begin(), pendingCommands_.end(),
                                 [&](const auto& p) { return p.first == result.id; });
                if (found != pendingCommands_.end()) {
                    action = found->second;
                    pendingCommands_.erase(found);
                }
            }
            if (action && events_.commandResult) events_.commandResult(*action, result.outcome);
            break;
        }
        default:
            break;
    }
}

void ListenSession::startReceiver(const Monitor::StreamInfo& info) {
    if (!key_) return;
    if (newPairing_ && !consent_) {
        heldStream_ = info;  // nothing plays before the user has compared the code
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (view_.stream && view_.stream->streamID == info.streamID &&
            view_.stream->udpPort == info.udpPort) {
            return;  // the same stream told again
        }
        view_.stream = info;
        watch_.streamChanged();
    }
    replaceReceiver(info);
}

// The ring has one writer: the old receiver stops on its own queue before the new one starts.
// The owner hears of the new stream in between, when the old one has written its last frame
// and the new one none yet (a recording of the old rate takes all of the old stream's).
void ListenSession::replaceReceiver(const Monitor::StreamInfo& info, bool newStream) {
    auto old = receiver();
    if (!old) {
        if (newStream && events_.streamStarted) events_.streamStarted(info);
        return startReceiverNow(info);
    }
    old->stop();
    old->queue()->async([weak = weak_from_this(), info, newStream] {
        if (auto self = weak.lock())
            self->queue_->async([self, info, newStream] {
                if (newStream && self->events_.streamStarted) self->events_.streamStarted(info);
                self->startReceiverNow(info);
            });
    });
}

void ListenSession::startReceiverNow(const Monitor::StreamInfo& info) {
    {
        std::lock_guard guard(lock_);
        // A newer stream was announced meanwhile, or the session ended.
        if (ending_ || !view_.stream || view_.stream->streamID != info.streamID ||
            view_.stream->udpPort != info.udpPort) {
            return;
        }
    }
    auto weak = weak_from_this();
    auto connection = connection_;
    auto made = std::make_shared<std::weak_ptr<Monitor::AudioReceiver>>();
    const auto startedAt = runtime_->now();
    // A restart on the same stream goes on from the old receiver's counter: the plug-in
    // refuses a subscribe whose counter it has already seen, as a replay.
    const auto previous = receiver();
    const auto counterSent =
        previous && previous->streamID() == info.streamID ? previous->counterSent() : 0;
    const bool tuned = !options_.receiverDefaults;
    const auto period = tuned && options_.outputPeriodFrames ? options_.outputPeriodFrames() : 0;
    const auto target = targetLatencyMs(options_.latencyMs, period, info.sampleRate);
    const double periodMs =
        period > 0 ? static_cast<double>(period) * 1000 / static_cast<double>(info.sampleRate) : 0;
    auto receiver = Monitor::AudioReceiver::make(
        {options_.host, info.udpPort, info.streamID, info.sampleRate, *key_, options_.ring, target,
         std::nullopt, 2000, nullptr,
         [connection](std::uint32_t stream, std::vector<std::uint32_t> sequences) {
             connection->send(Monitor::ControlMessage{
                 Monitor::ControlMessage::Nack{stream, std::move(sequences)}});
         },
         [weak, made, startedAt, info](const Monitor::AudioReceiver::State& state,
                                       const Monitor::AudioReceiver::Stats& stats) {
             auto self = weak.lock();
             if (!self) return;
             {
                 std::lock_guard guard(self->lock_);
                 // Only the current receiver speaks for the stream.
                 if (!self->receiver_ || self->receiver_ != made->lock()) return;
                 self->view_.stats = stats;
                 self->view_.receiverState = state;
             }
             self->watch(state, stats, startedAt, info);
         },
         counterSent, tuned ? options_.outputPeriodFrames : nullptr,
         tuned ? receiverConfig(periodMs, target) : Monitor::AudioReceiver::Config{},
         tuned ? options_.outputNextRead : nullptr},
        {runtime_, network_, ""});
    *made = receiver;
    {
        std::lock_guard guard(lock_);
        receiver_ = receiver;
        receiver->setMode(mode_);
        if (view_.roundTripMilliseconds)
            receiver->seedRoundTrip(*view_.roundTripMilliseconds / 1000);
    }
    receiver->start();
}

void ListenSession::watch(const Monitor::AudioReceiver::State& state,
                          const Monitor::AudioReceiver::Stats& stats,
                          Platform::DispatchTime startedAt, const Monitor::StreamInfo& info) {
    StreamWatch::Verdict verdict;
    {
        std::lock_guard guard(lock_);
        verdict = watch_.observe(state, stats, Platform::inSeconds(runtime_->now() - startedAt),
                                 info.udpPort);
    }
    switch (verdict.kind) {
        case StreamWatch::Verdict::Kind::keepGoing:
            break;
        case StreamWatch::Verdict::Kind::restart:
            queue_->asyncAfter(std::chrono::seconds(1), [weak = weak_from_this(), info] {
                if (auto self = weak.lock()) self->replaceReceiver(info, false);
            });
            break;
        case StreamWatch::Verdict::Kind::end:
            end(verdict.exitCode, std::move(verdict.line));
            break;
    }
}

}  // namespace KaldroListen
