#include "Monitor/net/MonitorPeerConnection.h"

#include "Platform/foundation/Precondition.h"

namespace Monitor {

using Platform::NWConnection;
using Platform::NWError;

namespace {

std::string caseName(PeerCloseReason::Case kind) {
    using Case = PeerCloseReason::Case;
    switch (kind) {
        case Case::protocolError:
            return "protocolError";
        case Case::network:
            return "network";
        case Case::rejected:
            return "rejected";
        case Case::timedOut:
            return "timedOut";
        case Case::peerClosed:
            return "peerClosed";
        case Case::silent:
            return "silent";
        case Case::localNetworkDenied:
            return "localNetworkDenied";
        case Case::cancelled:
            return "cancelled";
    }
    // Reached only by a value that none of the cases above matches.
    return "?";
}

}  // namespace

// Only two kinds carry a text: a protocol error with the text "framing" gives
// "protocolError(framing)", while silence gives plain "silent".
std::string PeerCloseReason::description() const {
    if (kind == Case::protocolError || kind == Case::network) {
        return caseName(kind) + "(" + text + ")";
    }
    return caseName(kind);
}

std::string PeerStatus::description() const {
    if (is<Connecting>()) return "connecting";
    if (is<Pairing>()) return "pairing";
    if (const auto* awaiting = as<AwaitingConfirmation>()) {
        return "awaitingConfirmation(" + awaiting->code + ")";
    }
    if (const auto* connected = as<Connected>()) {
        return connected->resumed ? "connected(resumed)" : "connected";
    }
    // `std::get` throws if the value is not `Closed`, so a new status needs its own branch above.
    return "closed(" + std::get<Closed>(value).reason.description() + ")";
}

MonitorPeerConnection::MonitorPeerConnection(std::shared_ptr<NWConnection> connection, Role role,
                                             PairingHandshake handshake,
                                             std::shared_ptr<PairingTrustStore> trustStore,
                                             std::shared_ptr<Platform::DispatchQueue> queue,
                                             Timing timing, EventHandler onEvent,
                                             PairingCoordinator::Options pairing)
    : id_(Platform::UUID::random()),
      role_(role),
      connection_(std::move(connection)),
      queue_(std::move(queue)),
      timing_(timing),
      onEvent_(std::move(onEvent)),
      coordinator_(role, std::move(handshake), std::move(trustStore), pairing) {
    Platform::precondition(connection_ != nullptr && queue_ != nullptr,
                           "a peer connection needs its socket and queue");
}

// Reports no event and sends no bye, as the object can no longer be shared with a handler. After a
// close the socket is left alone, because cancelling it here could cut off a bye still on its way.
MonitorPeerConnection::~MonitorPeerConnection() {
    if (!isClosed()) connection_->cancel();
}

// MARK: public operations

void MonitorPeerConnection::start() {
    // Without a shared owner every weak capture below would fail to lock, and the connection would
    // silently ignore all its callbacks.
    Platform::precondition(!weak_from_this().expired(), "a peer connection is shared-owned");
    if (started_) return;
    started_ = true;
    // Installed before the socket starts, so no early state is missed. The capture is weak because
    // this object owns the socket; a strong one would form a cycle.
    connection_->setStateUpdateHandler([weak = weak_from_this()](const NWConnection::State& state) {
        if (auto self = weak.lock()) self->handleState(state);
    });
    connection_->start(queue_);
}

void MonitorPeerConnection::confirm(bool accepted) {
    queue_->async([weak = weak_from_this(), accepted] {
        auto self = weak.lock();
        if (!self || self->isClosed()) return;
        // Replies go out before the state is applied: a rejection closes the connection there, and
        // the peer must get the reply ahead of the bye.
        for (const auto& reply : self->coordinator_.confirm(accepted)) self->transmit(reply);
        self->applyCoordinatorState();
    });
}

void MonitorPeerConnection::send(ControlMessage message) {
    queue_->async([weak = weak_from_this(), message = std::move(message)] {
        auto self = weak.lock();
        // Trust is tested when the block runs, not when `send` is called. A message for a peer
        // that is not trusted by then is dropped without notice.
        if (!self || self->isClosed() || !self->coordinator_.isTrusted()) return;
        self->transmit(message);
    });
}

void MonitorPeerConnection::cancel() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->close(CloseReason::of(CloseReason::Case::cancelled), true);
    });
}

std::optional<Platform::SymmetricKey> MonitorPeerConnection::sessionKey() const {
    queue_->assertCurrent("sessionKey is read on the connection's queue");
    return coordinator_.sessionKey();
}

std::optional<DatagramKeys> MonitorPeerConnection::datagramKeys() const {
    queue_->assertCurrent("datagramKeys are read on the connection's queue");
    if (const auto& keys = coordinator_.connectionKeys())
        return DatagramKeys(coordinator_.securityVersion(), keys->audio, keys->subscribe);
    if (const auto& key = coordinator_.sessionKey()) return DatagramKeys(*key);
    return std::nullopt;
}

// The reference is to the live member, so copy it before leaving the queue.
const MonitorPeerConnection::Info& MonitorPeerConnection::info() const {
    queue_->assertCurrent("info is read on the connection's queue");
    return info_;
}

// MARK: socket

void MonitorPeerConnection::handleState(const NWConnection::State& state) {
    if (isClosed()) return;
    using Case = NWConnection::State::Case;
    const auto error = state.error.value_or(NWError::other("unknown network error"));
    switch (state.kind) {
        case Case::waiting: {
            // Waiting ends the connection instead of leaving the socket to try again. Denied local
            // network access is recognised from the path, since it gets a close reason of its own.
            const auto path = connection_->currentPath();
            if (path && path->status == Platform::NWPath::Status::unsatisfied &&
                path->unsatisfiedReason ==
                    Platform::NWPath::UnsatisfiedReason::localNetworkDenied) {
                close(CloseReason::of(CloseReason::Case::localNetworkDenied), false);
            } else {
                close(CloseReason::network(Platform::describeNetworkError(error)), false);
            }
            break;
        }
        case Case::failed:
            close(CloseReason::network(Platform::describeNetworkError(error)), false);
            break;
        case Case::ready:
            becameReady();
            break;
        // Our own `close` has already set the status and returns at the top, so this reports a
        // cancellation that came from elsewhere.
        case Case::cancelled:
            close(CloseReason::of(CloseReason::Case::cancelled), false);
            break;
        case Case::setup:
        case Case::preparing:
            break;
    }
}

void MonitorPeerConnection::becameReady() {
    isReady_ = true;
    lastReceived_ = queue_->now();
    if (info_.status.is<Status::Connecting>()) setStatus({Status::Pairing{}});
    for (const auto& message : coordinator_.openingMessages()) transmit(message);
    receiveNext();
    pairingTimer_ =
        queue_->asyncAfter(Platform::seconds(timing_.pairingTimeout), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pairingTimerFired();
        });
    exchangeTimer_ =
        queue_->asyncAfter(Platform::seconds(timing_.exchangeTimeout), [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || self->isClosed()) return;
            using State = PairingCoordinator::State;
            const auto& state = self->coordinator_.state();
            if (state.is<State::ExchangingOffers>() || state.is<State::ExchangingProofs>() ||
                state.is<State::ExchangingNonces>())
                self->close(CloseReason::of(CloseReason::Case::timedOut), true);
        });
}

// Asks for at least one byte and is called again only after the previous read was handled, so one
// read is outstanding at a time and bytes reach the framer in order.
void MonitorPeerConnection::receiveNext() {
    connection_->receive(1, receiveMaximum,
                         [weak = weak_from_this()](Platform::Bytes content, bool isComplete,
                                                   const std::optional<NWError>& error) {
                             if (auto self = weak.lock()) {
                                 self->received(std::move(content), isComplete, error);
                             }
                         });
}

void MonitorPeerConnection::received(Platform::Bytes content, bool isComplete,
                                     const std::optional<NWError>& error) {
    if (isClosed()) return;
    if (!content.empty()) {
        lastReceived_ = queue_->now();
        framer_.append(content);
        // One message at a time: the one that brings trust turns the rest into sealed records.
        while (true) {
            auto message = framer_.next();
            if (!message) {
                const bool record =
                    message.error().kind == ControlFramer::FramingError::Case::badRecord;
                close(CloseReason::protocolError(record ? "record" : "framing"), false);
                return;
            }
            if (!*message) break;
            handle(**message);
            if (isClosed()) return;
        }
    }
    if (isComplete) {
        close(CloseReason::of(CloseReason::Case::peerClosed), false);
    } else if (!error) {
        receiveNext();
    } else {
        close(CloseReason::network(Platform::describeNetworkError(*error)), false);
    }
}

// MARK: messages

void MonitorPeerConnection::handle(const ControlMessage& message) {
    // Pings and pongs are answered here only once trusted; before that they go to the coordinator
    // like other messages.
    const bool trusted = coordinator_.isTrusted();
    if (const auto* ping = std::get_if<ControlMessage::Ping>(&message.payload); ping && trusted) {
        // Echoing the time unchanged lets the pinging side measure the trip without remembering
        // its pings.
        transmit({ControlMessage::Pong{ping->t}});
        return;
    }
    if (const auto* pong = std::get_if<ControlMessage::Pong>(&message.payload); pong && trusted) {
        const auto now = queue_->now().microseconds();
        // A time from the future is not ours; no round trip can be measured from it.
        if (now >= pong->t) {
            // Both times are microseconds on our own clock: a pong carrying 5,000,000 that arrives
            // at 5,012,500 gives 12.5 ms. The status is unchanged, so `setStatus` would report
            // nothing and the event is emitted directly.
            info_.roundTripMilliseconds = static_cast<double>(now - pong->t) / 1000.0;
            emitChanged();
        }
        return;
    }
    if (std::holds_alternative<ControlMessage::Bye>(message.payload)) {
        const bool rejected = coordinator_.state().is<PairingCoordinator::State::Rejected>();
        close(
            CloseReason::of(rejected ? CloseReason::Case::rejected : CloseReason::Case::peerClosed),
            false);
        return;
    }
    auto reception = coordinator_.receive(message);
    for (const auto& reply : reception.replies) transmit(reply);
    applyCoordinatorState();
    // Delivered after the state is applied, so the handler hears of a new status before the
    // message that came with it. If applying it closed the connection, the message is dropped.
    if (reception.delivered && !isClosed() && onEvent_) {
        onEvent_(*this, Event{Event::Message{std::move(*reception.delivered)}});
    }
}

void MonitorPeerConnection::applyCoordinatorState() {
    // A reply that failed to send may have closed the connection already; closed is final.
    if (isClosed()) return;
    if (const auto& offer = coordinator_.peer()) {
        info_.peerDeviceID = offer->deviceID;
        info_.peerName = offer->deviceName;
        info_.peerPlatform = offer->platform;
        info_.securityVersion = coordinator_.securityVersion();
    }
    info_.keySaveFailed = coordinator_.keySaveFailed();

    using State = PairingCoordinator::State;
    const auto& state = coordinator_.state().value;
    if (const auto* trusted = std::get_if<State::Trusted>(&state)) {
        if (info_.status.is<Status::Connected>()) return;
        startRecords();
        if (pairingTimer_) pairingTimer_->cancel();
        pairingTimer_.reset();
        startHeartbeat();
        const auto path = connection_->currentPath();
        info_.remote = path ? path->remoteEndpoint : std::nullopt;
        setStatus({Status::Connected{trusted->resumed}});
    } else if (const auto* failed = std::get_if<State::Failed>(&state)) {
        close(CloseReason::protocolError(failed->failure.description()), true);
    } else if (std::holds_alternative<State::Rejected>(state)) {
        close(CloseReason::of(CloseReason::Case::rejected), true);
    } else if (const auto* awaiting = std::get_if<State::AwaitingConfirmation>(&state)) {
        setStatus({Status::AwaitingConfirmation{awaiting->code}});
    } else {
        setStatus({Status::Pairing{}});
    }
}

// What made this side trusted went out in the clear, for the peer could not read it sealed yet;
// everything after goes, and must come, sealed.
void MonitorPeerConnection::startRecords() {
    const auto& keys = coordinator_.connectionKeys();
    if (!keys || sealer_) return;
    const bool host = role_ == Role::host;
    sealer_.emplace(host ? keys->hostControl : keys->guestControl);
    framer_.openRecords(host ? keys->guestControl : keys->hostControl);
}

// MARK: timers

void MonitorPeerConnection::startHeartbeat() {
    // Silence counts from trust. If the user took 40 seconds to confirm and nothing arrived
    // meanwhile, the old time could make the first tick close the connection as silent.
    lastReceived_ = queue_->now();
    heartbeatCounter_ = 0;
    heartbeat_ = std::make_unique<Platform::DispatchTimer>(
        queue_, std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::nanoseconds(0),
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->heartbeatTick();
        });
}

void MonitorPeerConnection::heartbeatTick() {
    if (isClosed()) return;
    const auto elapsed = Platform::inSeconds(queue_->now() - lastReceived_);
    // Checked once a second and strictly: with a limit of 10, exactly 10 seconds passes and the
    // next tick closes.
    if (elapsed > timing_.silenceLimit) {
        close(CloseReason::of(CloseReason::Case::silent), true);
        return;
    }
    heartbeatCounter_ += 1;
    // Only the guest pings; the host's pong keeps the guest's side alive and the ping the host's.
    // With an interval of 5, every fifth tick sends one. The interval must stay below the silence
    // limit, or an idle connection closes.
    if (role_ == Role::guest && heartbeatCounter_ >= timing_.pingInterval) {
        heartbeatCounter_ = 0;
        transmit({ControlMessage::Ping{queue_->now().microseconds()}});
    }
}

void MonitorPeerConnection::pairingTimerFired() {
    if (isClosed() || coordinator_.isTrusted()) return;
    if (role_ == Role::host &&
        coordinator_.state().is<PairingCoordinator::State::AwaitingConfirmation>()) {
        // The phone learns the pairing was not accepted before it hears "bye".
        for (const auto& reply : coordinator_.confirm(false)) transmit(reply);
    }
    // The coordinator's state is deliberately not applied after the refusal, so the reason stays
    // `timedOut` and not `rejected`.
    close(CloseReason::of(CloseReason::Case::timedOut), true);
}

// MARK: sending and closing

void MonitorPeerConnection::transmit(const ControlMessage& message) {
    if (!isReady_) return;
    auto bytes = sealer_ ? ControlFramer::frame(message, *sealer_) : ControlFramer::frame(message);
    if (!bytes) return;  // too large or not encodable: dropped, the connection stays
    connection_->send(
        std::move(*bytes), [weak = weak_from_this()](const std::optional<NWError>& error) {
            if (!error) return;
            if (auto self = weak.lock()) {
                self->close(CloseReason::network(Platform::describeNetworkError(*error)), false);
            }
        });
}

void MonitorPeerConnection::close(CloseReason reason, bool notifyPeer) {
    if (isClosed()) return;
    if (pairingTimer_) pairingTimer_->cancel();
    pairingTimer_.reset();
    if (exchangeTimer_) exchangeTimer_->cancel();
    exchangeTimer_.reset();
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    info_.roundTripMilliseconds.reset();
    setStatus({Status::Closed{std::move(reason)}});
    if (notifyPeer && isReady_) {
        const ControlMessage byeMessage{ControlMessage::Bye{}};
        if (auto bye = sealer_ ? ControlFramer::frame(byeMessage, *sealer_)
                               : ControlFramer::frame(byeMessage)) {
            // The socket goes once "bye" has left, whether or not this object still exists; the
            // pending send keeps the socket alive until then, so the completion need not.
            connection_->send(std::move(*bye),
                              [weak = std::weak_ptr(connection_)](const std::optional<NWError>&) {
                                  if (auto connection = weak.lock()) connection->cancel();
                              });
            queue_->asyncAfter(Platform::seconds(byeDeadline), [weak = std::weak_ptr(connection_)] {
                if (auto connection = weak.lock()) connection->cancel();
            });
            return;
        }
    }
    connection_->cancel();
}

void MonitorPeerConnection::setStatus(Status status) {
    // Repeats are swallowed, so applying the same coordinator state after each message causes no
    // extra events.
    if (info_.status == status) return;
    info_.status = std::move(status);
    emitChanged();
}

void MonitorPeerConnection::emitChanged() {
    if (onEvent_) onEvent_(*this, Event{Event::Changed{info_}});
}

}  // namespace Monitor
