/*
 * Carries TCP bytes and UDP datagrams between in-memory objects by posting tasks to their dispatch
 * queues. A connecting end finds its listener by port, makes the accepting end itself, links the
 * two and passes the new end to the listener, whose handler must start it before it can read or
 * write. A `send` then puts its bytes straight into the other end, where `deliver` matches
 * segments, the end of the stream or a failure with the one pending receive. The network refers to
 * what it makes weakly, so the caller decides how long each object lives. No state is locked,
 * although one end changes the other directly.
 */
#include "Platform/network/SimulatedNetwork.h"

#include <cerrno>
#include <utility>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {
// Lookups go by port alone, so this address shows up in endpoints but does not affect where
// anything is routed.
const char* const simulatedHost = "192.0.2.1";  // a documentation address: never a real one
}

// MARK: connection

SimulatedConnection::SimulatedConnection(std::weak_ptr<SimulatedNetwork> network, NWEndpoint remote,
                                         std::optional<std::uint16_t> targetPort,
                                         std::string sourceHost)
    : network_(std::move(network)),
      remote_(std::move(remote)),
      targetPort_(targetPort),
      sourceHost_(std::move(sourceHost)) {}

SimulatedConnection::~SimulatedConnection() {
    // Whoever set `cancelled_` also tells the other end. Without this check that end would be told
    // a second time.
    if (cancelled_) return;
    if (auto other = peer_.lock()) other->arriveEndOfStream();
}

void SimulatedConnection::setStateUpdateHandler(StateHandler handler) {
    stateHandler_ = std::move(handler);
}

void SimulatedConnection::start(std::shared_ptr<DispatchQueue> queue) {
    precondition(queue_ == nullptr, "a connection starts once");
    queue_ = std::move(queue);
    queue_->async([self = shared_from_this()] {
        // A connection cancelled before its start reports no state at all, not even cancelled.
        if (self->cancelled_ || self->failure_) return;
        self->report({State::Case::preparing, std::nullopt});
        if (!self->targetPort_) {
            // Accepted: already linked by the listener.
            if (!self->holdReady_) self->becomeReady();
            return;
        }
        auto network = self->network_.lock();
        auto listener = network ? network->listener(*self->targetPort_) : nullptr;
        // A listener whose own start task has not run yet refuses just as a missing one does.
        // Nothing here tries again when a listener appears later: the connection stays waiting.
        if (!listener || !listener->isAccepting()) {
            self->report({State::Case::waiting, NWError::posix(ECONNREFUSED)});
            return;
        }
        const auto clientPort = network->nextClientPort_++;
        const auto from = self->sourceHost_.empty() ? network->clientHost_ : self->sourceHost_;
        auto server = std::make_shared<SimulatedConnection>(
            network, NWEndpoint::hostPort(from, clientPort), std::nullopt);
        // Marked before the listener gets the new end, because that end's start task reads the
        // flag to decide whether to stay preparing.
        server->holdReady_ = network->holdAccepted_;
        if (server->holdReady_) network->held_.push_back(server);
        self->link(server, NWEndpoint::hostPort(from, clientPort));
        server->link(self, NWEndpoint::hostPort(simulatedHost, *self->targetPort_));
        // No `deliver` is needed here: nothing can arrive before the link, and a receive already
        // waiting is served by the first arrival.
        self->ready_ = true;
        self->report({State::Case::ready, std::nullopt});
        // The client is ready before the listener's handler has seen the connection, so its first
        // bytes may reach an end that has not started. They wait in `inbound_` there.
        listener->accept(std::move(server));
    });
}

// Runs the state handler inline, so it belongs on this end's queue. The closing `deliver` serves a
// receive made while preparing from bytes that the other end has already sent.
void SimulatedConnection::becomeReady() {
    if (ready_ || cancelled_ || failure_) return;
    ready_ = true;
    report({State::Case::ready, std::nullopt});
    deliver();
}

void SimulatedConnection::link(const std::shared_ptr<SimulatedConnection>& other,
                               const NWEndpoint& local) {
    // Weak on both sides: strong references would form a cycle, and dropping one end would no
    // longer close the stream for the other.
    peer_ = other;
    local_ = local;
}

// Calls the handler directly and relies on its callers being on the queue already. The state is
// stored first, so a handler that reads `state()` sees the new one.
void SimulatedConnection::report(State state) {
    if (state_ == state) return;
    state_ = state;
    if (stateHandler_) stateHandler_(state_);
}

void SimulatedConnection::send(Bytes content, SendCompletion completion) {
    precondition(queue_ != nullptr, "send after start");
    std::optional<NWError> error;
    if (cancelled_) {
        error = NWError::posix(ECANCELED);
    } else if (failure_) {
        error = failure_;
    } else if (sendFailure_) {
        error = sendFailure_;  // the state stays ready: only the send reports it
    } else if (sendsHeld_) {
        // The content is dropped and just the completion is kept. The reference to itself keeps
        // the connection alive until the cancel task has completed the held sends.
        heldSends_.push_back(std::move(completion));
        heldBySend_ = shared_from_this();
        return;
    } else {
        // Counts what was handed over, even if no peer is left to take it. Failed and held sends
        // add nothing.
        bytesSent_ += content.size();
        // Bytes sent to a closed peer vanish, as they do on a socket whose peer has gone.
        if (auto other = peer_.lock()) other->arrive(std::move(content));
    }
    queue_->async([completion = std::move(completion), error] {
        if (completion) completion(error);
    });
}

void SimulatedConnection::receive(std::size_t minimum, std::size_t maximum,
                                  ReceiveCompletion completion) {
    precondition(queue_ != nullptr, "receive after start");
    precondition(!pendingReceive_, "one receive at a time");
    // Both bounds are raised to at least 1. A minimum of 0 would be met with `inbound_` empty, and
    // `deliver` would then read the front of an empty queue; a maximum of 0 would complete without
    // taking any bytes.
    pendingReceive_ = PendingReceive{std::max<std::size_t>(minimum, 1),
                                     std::max<std::size_t>(maximum, 1), std::move(completion)};
    deliver();
}

// Runs on the sender's queue, inside its `send`. The bytes are therefore stored before the
// sender's completion runs.
void SimulatedConnection::arrive(Bytes segment) {
    if (cancelled_) return;
    if (stalled_) {
        inTransit_.push_back(std::move(segment));
        return;
    }
    inbound_.push_back(std::move(segment));
    deliver();
}

void SimulatedConnection::arriveEndOfStream() {
    if (cancelled_) return;
    // Recorded even while stalled, so that `resume` can deliver it behind the bytes still in
    // transit.
    endOfStream_ = true;
    if (!stalled_) deliver();
}

// Completes the pending receive once it can be: bytes of the first segment (up to the maximum;
// at least the minimum unless the stream ended), the end of the stream, or the failure.
void SimulatedConnection::deliver() {
    // Bytes may arrive before this end is started or ready. They stay queued until `becomeReady`
    // calls this again.
    if (!pendingReceive_ || !queue_ || !ready_) return;
    std::size_t available = 0;
    for (const auto& segment : inbound_) available += segment.size();
    // While stalled, the end stays hidden: bytes sent before it may still be in transit, and
    // reporting it now would put it ahead of them.
    const bool ended = endOfStream_ && !stalled_;
    Bytes content;
    bool complete = false;
    std::optional<NWError> error;
    // Errors come before buffered bytes, so data not yet read is not handed out after a failure or
    // cancel. Cancelled wins if both are set.
    if (failure_ || cancelled_) {
        error = cancelled_ ? NWError::posix(ECANCELED) : *failure_;
    } else if (available >= pendingReceive_->minimum || (ended && available > 0)) {
        auto& first = inbound_.front();
        // One 10-byte segment read with a maximum of 4 comes out as 4, 4 and 2 bytes over three
        // receives.
        const auto count = std::min(first.size(), pendingReceive_->maximum);
        content.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
        if (first.empty()) inbound_.pop_front();
        // If the end is already known, it comes with the last bytes. If it arrives after they were
        // read, the next receive completes empty with `complete` set.
        complete = ended && inbound_.empty();
    } else if (ended) {
        complete = true;
    } else {
        return;
    }
    // The pending slot is emptied before the completion is posted, so the completion may call
    // `receive` again without breaking the one-at-a-time rule.
    auto completion = std::move(pendingReceive_->completion);
    pendingReceive_.reset();
    queue_->async([completion = std::move(completion), content = std::move(content), complete,
                   error]() mutable { completion(std::move(content), complete, error); });
}

void SimulatedConnection::cancel() {
    if (!queue_) {
        // Refused before it was started: the other end reads the end of the stream.
        if (cancelled_) return;
        cancelled_ = true;
        if (auto other = peer_.lock()) other->arriveEndOfStream();
        return;
    }
    queue_->async([self = shared_from_this()] {
        if (self->cancelled_) return;
        // Set before anything else, so that `deliver` picks ECANCELED and a held completion that
        // sends again gets an error instead of being held anew.
        self->cancelled_ = true;
        for (auto& held : std::exchange(self->heldSends_, {})) {
            if (held) held(NWError::posix(ECANCELED));
        }
        self->heldBySend_.reset();
        // This posts the receive's completion, while the next line calls the state handler inline,
        // so the handler sees cancelled before the receive reports its error.
        self->deliver();
        self->report({State::Case::cancelled, std::nullopt});
        if (auto other = self->peer_.lock()) other->arriveEndOfStream();
    });
}

std::optional<NWPath> SimulatedConnection::currentPath() const {
    if (pathDropped_) return std::nullopt;
    // Checked before `ready_`, which stays set when a ready connection later waits or fails. The
    // denied flag from the last `wait` also gives the reason for a later failure.
    if (state_.kind == State::Case::waiting || state_.kind == State::Case::failed) {
        return NWPath{NWPath::Status::unsatisfied,
                      localNetworkDenied_ ? NWPath::UnsatisfiedReason::localNetworkDenied
                                          : NWPath::UnsatisfiedReason::notAvailable,
                      std::nullopt, std::nullopt};
    }
    if (!ready_ || cancelled_) return std::nullopt;
    return NWPath{NWPath::Status::satisfied, std::nullopt, local_, remote_};
}

// Holds back later arrivals only: segments already in `inbound_` can still be read.
void SimulatedConnection::stall() {
    stalled_ = true;
}

void SimulatedConnection::resume() {
    // Cleared first, so that `deliver` can see an end of stream that came during the stall.
    // Transit segments go behind those already queued, which keeps the sending order.
    stalled_ = false;
    while (!inTransit_.empty()) {
        inbound_.push_back(std::move(inTransit_.front()));
        inTransit_.pop_front();
    }
    deliver();
}

void SimulatedConnection::finishWith(const NWError& error) {
    // The first failure stays; later ones are ignored.
    if (cancelled_ || failure_) return;
    failure_ = error;
    deliver();
    report({State::Case::failed, error});
}

void SimulatedConnection::reset() {
    const auto error = NWError::posix(ECONNRESET);
    auto other = peer_.lock();
    queue_->async([self = shared_from_this(), error] { self->finishWith(error); });
    // Each end fails on its own queue. A peer that has not been started has no queue and is left
    // as it is.
    if (other && other->queue_) {
        other->queue_->async([other, error] { other->finishWith(error); });
    }
}

void SimulatedConnection::fail(NWError error) {
    queue_->async(
        [self = shared_from_this(), error = std::move(error)] { self->finishWith(error); });
}

// Changes the reported state and the path only. `ready_` stays as it was, so sends and receives on
// a linked connection carry on.
void SimulatedConnection::wait(NWError error, bool localNetworkDenied) {
    queue_->async([self = shared_from_this(), error = std::move(error), localNetworkDenied] {
        if (self->cancelled_) return;
        self->localNetworkDenied_ = localNetworkDenied;
        self->report({State::Case::waiting, error});
    });
}

// Closes one direction: this end can still send to its peer.
void SimulatedConnection::finishFromPeer() {
    arriveEndOfStream();
}

// MARK: listener

SimulatedListener::SimulatedListener(std::weak_ptr<SimulatedNetwork> network,
                                     NWParameters parameters, std::uint16_t port)
    : network_(std::move(network)), parameters_(parameters), port_(port) {}

void SimulatedListener::setStateUpdateHandler(StateHandler handler) {
    stateHandler_ = std::move(handler);
}
void SimulatedListener::setNewConnectionHandler(NewConnectionHandler handler) {
    connectionHandler_ = std::move(handler);
}
void SimulatedListener::setService(std::optional<Service> service) {
    // Only stored. No registration follows by itself; a test reports one through
    // `reportRegistration`.
    service_ = std::move(service);
}
void SimulatedListener::setServiceRegistrationUpdateHandler(RegistrationHandler handler) {
    registrationHandler_ = std::move(handler);
}

void SimulatedListener::start(std::shared_ptr<DispatchQueue> queue) {
    precondition(queue_ == nullptr, "a listener starts once");
    queue_ = std::move(queue);
    queue_->async([self = shared_from_this()] {
        if (self->cancelled_ || self->failed_) return;
        // Connections are refused until this task has run, not merely until `start` was called.
        self->ready_ = true;
        self->report({State::Case::ready, std::nullopt});
    });
}

void SimulatedListener::cancel() {
    if (!queue_) {
        cancelled_ = true;
        return;
    }
    // On a started listener the port is freed when this task runs, not when `cancel` returns.
    // Making a listener on the same port before then fails with EADDRINUSE.
    queue_->async([self = shared_from_this()] {
        if (self->cancelled_) return;
        self->cancelled_ = true;
        self->report({State::Case::cancelled, std::nullopt});
    });
}

std::optional<std::uint16_t> SimulatedListener::port() const {
    if (!reportsPort_) return std::nullopt;
    return port_;
}

void SimulatedListener::report(State state) {
    if (state_ == state) return;
    state_ = state;
    if (stateHandler_) stateHandler_(state_);
}

void SimulatedListener::accept(std::shared_ptr<SimulatedConnection> connection) {
    queue_->async([self = shared_from_this(), connection = std::move(connection)]() mutable {
        // Checked again because the listener may have been cancelled or have failed since the
        // client connected. That client has already reported ready, so it reads the end of the
        // stream instead of a refusal.
        if (self->cancelled_ || self->failed_ || !self->connectionHandler_) {
            connection->cancelled_ = true;
            if (auto other = connection->peer_.lock()) other->arriveEndOfStream();
            return;
        }
        // The handler receives the owning reference. If it does not keep it, the end is destroyed
        // and the client reads the end of the stream.
        self->connectionHandler_(std::move(connection));
    });
}

void SimulatedListener::reportWaiting(NWError error) {
    queue_->async([self = shared_from_this(), error = std::move(error)] {
        if (self->cancelled_) return;
        self->report({State::Case::waiting, error});
    });
}

void SimulatedListener::reportFailed(NWError error) {
    queue_->async([self = shared_from_this(), error = std::move(error)] {
        if (self->cancelled_) return;
        // New connections are refused from here on, but `listener` still finds this one, so its
        // port stays taken until it is cancelled or destroyed.
        self->failed_ = true;
        self->report({State::Case::failed, error});
    });
}

void SimulatedListener::reportRegistration(RegistrationChange change) {
    queue_->async([self = shared_from_this(), change = std::move(change)] {
        if (!self->cancelled_ && self->registrationHandler_) self->registrationHandler_(change);
    });
}

// MARK: network

tl::expected<std::shared_ptr<NWListener>, NWError> SimulatedNetwork::makeListener(
    const NWParameters& parameters, std::uint16_t port) {
    // Used up by one call, before the port is looked at, so the call after it works normally.
    if (nextListenerFailure_) {
        auto error = std::move(*nextListenerFailure_);
        nextListenerFailure_.reset();
        return tl::unexpected(std::move(error));
    }
    if (port == 0) {
        while (listener(nextPort_)) ++nextPort_;
        // The search goes on from the last port given out. If 49152 is in use, this listener gets
        // 49153 and the next search starts at 49154.
        port = nextPort_++;
    } else if (listener(port)) {
        return tl::unexpected(NWError::posix(EADDRINUSE));
    }
    auto made = std::make_shared<SimulatedListener>(weak_from_this(), parameters, port);
    made->reportsPort_ = listenersReportPorts_;
    // Replaces the entry of a cancelled or destroyed listener, since those entries are not erased.
    listeners_[port] = made;
    latest_ = made;
    ++listenersMade_;
    return made;
}

std::shared_ptr<NWConnection> SimulatedNetwork::makeConnection(const NWEndpoint& to,
                                                               const NWParameters&) {
    const auto* address = to.asHostPort();
    // `weak_from_this` needs the network to be owned by a `shared_ptr`; otherwise the pointer is
    // empty and starting towards a port ends in waiting.
    return std::make_shared<SimulatedConnection>(
        weak_from_this(), to, address ? std::optional(address->port) : std::nullopt);
}

std::shared_ptr<SimulatedConnection> SimulatedNetwork::connection(std::uint16_t port,
                                                                  std::string fromHost) {
    return std::make_shared<SimulatedConnection>(
        weak_from_this(), NWEndpoint::hostPort(simulatedHost, port), port, std::move(fromHost));
}

std::shared_ptr<SimulatedListener> SimulatedNetwork::listener(std::uint16_t port) const {
    const auto found = listeners_.find(port);
    if (found == listeners_.end()) return nullptr;
    auto listener = found->second.lock();
    return listener && !listener->isCancelled() ? listener : nullptr;
}

void SimulatedNetwork::holdAcceptedConnections(bool hold) {
    holdAccepted_ = hold;
    if (hold) return;
    // Taken out of the member first, so the loop works on its own list. The entries are weak, and
    // ends dropped in the meantime are skipped.
    auto held = std::move(held_);
    held_.clear();
    for (const auto& weak : held) {
        auto connection = weak.lock();
        if (!connection || !connection->queue_) continue;
        connection->queue_->async([connection] { connection->becomeReady(); });
    }
}

std::shared_ptr<SimulatedListener> SimulatedNetwork::latestListener() const {
    return latest_.lock();
}

std::shared_ptr<NWUDPConnection> SimulatedNetwork::makeUDPConnection(const NWEndpoint& to) {
    // TCP clients draw from the same counter. The port is also the key under which `routeToClient`
    // finds this flow when a socket answers its source address.
    const auto port = nextClientPort_++;
    auto made = std::make_shared<SimulatedUDPConnection>(weak_from_this(), to,
                                                         NWEndpoint::hostPort(simulatedHost, port));
    udpClients_[port] = made;
    latestUDP_ = made;
    return made;
}

std::shared_ptr<NWBrowser> SimulatedNetwork::makeBrowser(const NWBrowser::Descriptor& descriptor) {
    auto made = std::make_shared<SimulatedBrowser>(descriptor);
    latestBrowser_ = made;
    ++browsersMade_;
    return made;
}

std::shared_ptr<SimulatedUDPSocket> SimulatedNetwork::bindUDP(std::uint16_t port) {
    auto made = std::make_shared<SimulatedUDPSocket>(weak_from_this(), port);
    // A later bind at the same port takes over its datagrams.
    udpSockets_[port] = made;
    return made;
}

void SimulatedNetwork::setImpairment(UDPDirection direction, const UDPImpairment& impairment) {
    (direction == UDPDirection::toSocket ? toSocket_ : toClient_).configure(impairment);
}

const UDPCounts& SimulatedNetwork::udpCounts(UDPDirection direction) const {
    return (direction == UDPDirection::toSocket ? toSocket_ : toClient_).counts();
}

void SimulatedNetwork::routeToSocket(const SimulatedUDPConnection& from, Bytes datagram) {
    const auto* to = from.remote_.asHostPort();
    if (!to) return;
    const auto found = udpSockets_.find(to->port);
    if (found == udpSockets_.end()) return;
    const auto socket = found->second.lock();
    // A datagram with no open, started socket to hear it vanishes without an error, and before it
    // reaches the channel.
    if (!socket || socket->closed_ || !socket->queue_) return;
    // One copy is posted per delay returned: none loses the datagram, two duplicate it, and
    // unequal delays can change the order.
    for (const auto delay : toSocket_.route()) {
        // The datagram is copied because the loop may post it again. The socket is checked once
        // more on arrival, since it may close during the delay.
        socket->queue_->asyncAfter(delay, [socket, datagram, source = from.local_] {
            if (!socket->closed_ && socket->handler_) socket->handler_(datagram, source);
        });
    }
}

void SimulatedNetwork::routeToClient(const NWEndpoint& to, Bytes datagram) {
    const auto* address = to.asHostPort();
    if (!address) return;
    const auto found = udpClients_.find(address->port);
    if (found == udpClients_.end()) return;
    const auto client = found->second.lock();
    if (!client || !client->queue_) return;
    for (const auto delay : toClient_.route()) {
        // The task owns the client, so a datagram on its way keeps the flow alive until it
        // arrives.
        client->queue_->asyncAfter(delay, [client, datagram] { client->arrive(datagram); });
    }
}

}  // namespace Platform
