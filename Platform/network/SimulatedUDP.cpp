/*
 * Simulates UDP in memory: a seeded channel decides what happens to each datagram, while
 * connections and browsers tell their handlers about it through a dispatch queue. A connection's
 * receive requests and arriving datagrams meet in `deliver`, which pairs the one pending
 * completion with the oldest datagram once the connection is ready. `cancel` and `fail` set their
 * flags at once, but handlers and completions run later as queue blocks, so the blocks keep the
 * object alive and some check the flags again.
 */
#include "Platform/network/SimulatedUDP.h"

#include <cerrno>

#include "Platform/foundation/Precondition.h"
#include "Platform/network/SimulatedBrowser.h"
#include "Platform/network/SimulatedNetwork.h"

namespace Platform {

void UDPChannel::configure(const UDPImpairment& impairment) {
    impairment_ = impairment;
    // Reseeding restarts the random sequence, so the same settings and the same number of `route`
    // calls give the same fates. `counts_` is not reset and runs on across configurations.
    random_.seed(impairment.seed);
    inBurst_ = false;
}

// Random numbers are drawn only for the effects that are switched on, so turning one on shifts the
// draws of all later ones.
std::vector<std::chrono::nanoseconds> UDPChannel::route() {
    ++counts_.sent;
    std::uniform_real_distribution<double> uniform(0, 1);
    const auto& m = impairment_;
    // Two states: from good, a burst starts so that `loss` of all datagrams fall in bursts of
    // `meanBurst` on average; a burst ends with probability 1 / meanBurst per datagram.
    if (m.loss > 0) {
        // A mean below one datagram is raised to 1, which keeps 1 / burst a probability.
        const double burst = std::max(1.0, m.meanBurst);
        // With loss 0.1 and meanBurst 4, a burst starts with probability 0.1 / (4 × 0.9) ≈ 0.028
        // and ends with 0.25, so 0.028 / (0.028 + 0.25) ≈ 0.1 of the datagrams are lost.
        if (inBurst_) {
            inBurst_ = uniform(random_) >= 1 / burst;
        } else {
            // A burst starts with L / (b (1 − L)): then the share of datagrams in bursts is L.
            inBurst_ = m.loss >= 1 || uniform(random_) < m.loss / (burst * (1 - m.loss));
        }
        if (inBurst_) {
            ++counts_.dropped;
            return {};
        }
    }
    // Runs once per copy: a duplicate draws its own delay and may overtake the first copy, and
    // `reordered` and `spiked` count copies rather than datagrams.
    const auto delayOne = [&] {
        auto d = m.delay;
        if (m.jitter.count() > 0) {
            d += std::chrono::nanoseconds(static_cast<std::int64_t>(
                uniform(random_) * static_cast<double>(m.jitter.count())));
        }
        if (m.reorder > 0 && uniform(random_) < m.reorder) {
            ++counts_.reordered;
            d += m.reorderDelay;
        }
        if (m.spike > 0 && uniform(random_) < m.spike) {
            ++counts_.spiked;
            d += m.spikeDelay;
        }
        return d;
    };
    std::vector<std::chrono::nanoseconds> copies{delayOne()};
    if (m.duplicate > 0 && uniform(random_) < m.duplicate) {
        ++counts_.duplicated;
        copies.push_back(delayOne());
    }
    return copies;
}

void SimulatedUDPSocket::start(std::shared_ptr<DispatchQueue> queue, Handler handler) {
    queue_ = std::move(queue);
    handler_ = std::move(handler);
}

void SimulatedUDPSocket::sendTo(const NWEndpoint& to, Bytes datagram) {
    if (closed_) return;
    // The network is held weakly, so a socket that outlives it drops its datagrams without a
    // report.
    if (auto network = network_.lock()) network->routeToClient(to, std::move(datagram));
}

void SimulatedUDPSocket::close() {
    closed_ = true;
}

void SimulatedUDPConnection::start(std::shared_ptr<DispatchQueue> queue) {
    precondition(queue_ == nullptr, "a connection starts once");
    queue_ = std::move(queue);
    queue_->async([self = shared_from_this()] {
        // `cancel` may have come between `start` and this block; then `preparing` must not follow
        // `cancelled`.
        if (self->cancelled_) return;
        self->report({State::Case::preparing, std::nullopt});
        if (!self->holdPreparing_) self->becomeReady();
    });
}

void SimulatedUDPConnection::becomeReady() {
    if (cancelled_ || failure_ || ready_) return;
    ready_ = true;
    report({State::Case::ready, std::nullopt});
    // A receive may have been asked for, and datagrams may have arrived, before the connection was
    // ready; they are matched now.
    deliver();
}

void SimulatedUDPConnection::send(Bytes datagram, SendCompletion completion) {
    precondition(queue_ != nullptr, "send after start");
    std::optional<NWError> error;
    if (cancelled_) {
        error = NWError::posix(ECANCELED);
    } else if (failure_) {
        error = failure_;
    } else if (!ready_) {
        error = NWError::posix(ENOTCONN);
    } else {
        // Recorded before the network decides anything, and copied because the next line moves the
        // datagram away.
        sent_.push_back(datagram);
        if (auto network = network_.lock()) network->routeToSocket(*this, std::move(datagram));
    }
    // Errors also come back through the queue, never from inside `send`. A datagram lost on the
    // way still completes without an error.
    queue_->async([completion = std::move(completion), error] {
        if (completion) completion(error);
    });
}

void SimulatedUDPConnection::receiveMessage(ReceiveCompletion completion) {
    precondition(queue_ != nullptr, "receive after start");
    precondition(!pending_, "one receive at a time");
    pending_ = std::move(completion);
    deliver();
}

void SimulatedUDPConnection::arrive(Bytes datagram) {
    if (cancelled_ || failure_) return;
    // Datagrams that come before `ready` wait here until `becomeReady` delivers them.
    inbound_.push_back(std::move(datagram));
    deliver();
}

void SimulatedUDPConnection::deliver() {
    if (!pending_ || !queue_) return;
    // After a cancel or failure the pending receive ends with an error, even if datagrams are
    // still waiting. A failure takes precedence over the cancel error.
    if (cancelled_ || failure_) {
        auto completion = std::move(*pending_);
        pending_.reset();
        const auto error = failure_.value_or(NWError::posix(ECANCELED));
        queue_->async([completion = std::move(completion), error] { completion({}, error); });
        return;
    }
    if (!ready_ || inbound_.empty()) return;
    auto completion = std::move(*pending_);
    // Emptied before the completion runs, so that the completion can ask for the next datagram
    // without breaking the rule of one receive at a time.
    pending_.reset();
    auto datagram = std::move(inbound_.front());
    inbound_.pop_front();
    queue_->async([completion = std::move(completion), datagram = std::move(datagram)]() mutable {
        completion(std::move(datagram), std::nullopt);
    });
}

void SimulatedUDPConnection::fail(NWError error) {
    if (cancelled_ || failure_) return;
    failure_ = error;
    report({State::Case::failed, error});
    deliver();
}

void SimulatedUDPConnection::wait(NWError error) {
    if (cancelled_ || failure_) return;
    // Only the reported state changes: `ready_` stays as it was, so sending and receiving go on.
    report({State::Case::waiting, std::move(error)});
}

void SimulatedUDPConnection::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (queue_) report({State::Case::cancelled, std::nullopt});
    deliver();
}

void SimulatedUDPConnection::report(State state) {
    // `state()` changes at once, while the handler hears of it later with its own copy of this
    // state.
    state_ = state;
    if (!queue_) return;
    queue_->async([self = shared_from_this(), state] {
        if (self->handler_) self->handler_(state);
    });
}

void SimulatedBrowser::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (queue_) {
        // Does not go through `report`, whose blocks stay silent once `cancelled_` is set.
        queue_->async([self = shared_from_this()] {
            if (self->state_) self->state_({State::Case::cancelled, std::nullopt});
        });
    }
}

void SimulatedBrowser::report(State state) {
    precondition(queue_ != nullptr, "report after start");
    queue_->async([self = shared_from_this(), state = std::move(state)] {
        // Checked when the block runs, so a report queued before `cancel` is not heard after it.
        if (!self->cancelled_ && self->state_) self->state_(state);
    });
}

void SimulatedBrowser::reportResults(std::vector<Result> results) {
    precondition(queue_ != nullptr, "report after start");
    queue_->async([self = shared_from_this(), results = std::move(results)] {
        if (!self->cancelled_ && self->results_) self->results_(results);
    });
}

}  // namespace Platform
