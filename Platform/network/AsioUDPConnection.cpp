/*
 * Exchanges datagrams with one peer over a connected UDP socket, and supplies a browser that only
 * fails when there is no DNS-SD backend. A connection goes from `start` through `begin` and a name
 * lookup to `resolved`, which connects the socket and sets `ready_`. From then on `send` and
 * `receiveMessage` reach the socket; earlier, a send is refused while a receive is parked. `fail`
 * and `cancelNow` are the two ends: both close the socket and answer a parked receive.
 */
#include <cerrno>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AsioSockets.h"

namespace Platform {

namespace {

using State = NWUDPConnection::State;

// The largest datagram UDP carries.
constexpr std::size_t maxDatagram = 65535;

// A connected UDP socket: it sends to and hears from its one peer only. Host names are looked
// up with the system's resolver first. Everything but `cancel` runs on the strand of the queue
// given to `start`; pending I/O holds the connection strongly.
class AsioUDPConnection final : public NWUDPConnection,
                                public std::enable_shared_from_this<AsioUDPConnection> {
  public:
    AsioUDPConnection(asio::io_context& context, NWEndpoint to)
        : socket_(context), resolver_(context), remote_(std::move(to)) {}

    // Not locked: set it before `start` or on the connection's queue.
    void setStateUpdateHandler(StateHandler handler) override {
        stateHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        asio::post(binding_.bind(std::move(queue), "a connection starts once"),
                   [self = shared_from_this()] { self->begin(); });
    }

    // Call it on the connection's queue after `start`: the flags are read without a lock, and even
    // a refusal needs the strand to be posted on. Nothing is queued before the flow is ready; such
    // a send completes with ENOTCONN.
    void send(Bytes datagram, SendCompletion completion) override {
        if (!ready_ || cancelled_ || failure_) {
            // Posted, not called here, so a completion never runs inside the caller's own `send`.
            // The error is taken now, as it stood when the send was refused.
            post([completion = std::move(completion), error = closedError()] {
                if (completion) completion(error);
            });
            return;
        }
        // The socket only points at the bytes, so the handler shares ownership of them until the
        // send is done.
        auto bytes = std::make_shared<Bytes>(std::move(datagram));
        socket_.async_send(
            asio::buffer(*bytes),
            asio::bind_executor(binding_.strand(), [self = shared_from_this(), bytes,
                                                    completion = std::move(completion)](
                                                       const std::error_code& error, std::size_t) {
                if (!completion) return;
                if (!error) return completion(std::nullopt);
                // A cancel closes the socket, which aborts the send; callers see ECANCELED for
                // that. Any other error goes to this completion alone and does not end the flow.
                completion(self->cancelled_ ? NWError::posix(ECANCELED)
                                            : AsioSockets::errorFrom(error));
            }));
    }

    // Keep one receive outstanding at a time: there is a single parking slot before the flow is
    // ready and a single buffer after it.
    void receiveMessage(ReceiveCompletion completion) override {
        if (!ready_ && !cancelled_ && !failure_) {
            // Armed before the flow is ready: it waits for the first datagram after.
            pendingReceive_ = std::move(completion);
            return;
        }
        if (cancelled_ || failure_) {
            post([completion = std::move(completion), error = closedError()] {
                completion({}, error);
            });
            return;
        }
        // One buffer for the flow's life: a datagram is copied out at its size, so a 64 KB
        // buffer is not made and cleared for every one.
        socket_.async_receive(
            asio::buffer(*buffer_),
            asio::bind_executor(
                binding_.strand(), [self = shared_from_this(), completion = std::move(completion)](
                                       const std::error_code& error, std::size_t count) {
                    // Copied before the completion runs, so the completion may ask for the next
                    // datagram, which reuses the buffer. An empty datagram arrives as empty bytes
                    // without an error.
                    self->received(
                        Bytes(self->buffer_->begin(),
                              self->buffer_->begin() + static_cast<std::ptrdiff_t>(count)),
                        error, completion);
                }));
    }

    void cancel() override {
        // The first closure may be posted and so holds the connection; the second runs at once,
        // before any `start`, and `begin` later stops at the flag.
        binding_.cancel([self = shared_from_this()] { self->cancelNow(); },
                        [this] {
                            cancelled_ = true;
                            std::error_code ignored;
                            socket_.close(ignored);
                        });
    }

    const NWEndpoint& endpoint() const override { return remote_; }

  private:
    template <class F>
    void post(F block) {
        asio::post(binding_.strand(), std::move(block));
    }

    // The failure comes first, so a flow that failed and was then cancelled keeps giving its
    // original error. ENOTCONN is left for one that is not ready yet.
    std::optional<NWError> closedError() const {
        if (failure_) return failure_;
        return NWError::posix(cancelled_ ? ECANCELED : ENOTCONN);
    }

    void report(State state) {
        if (state_ == state) return;
        state_ = state;
        if (stateHandler_) stateHandler_(state_);
    }

    void begin() {
        if (cancelled_) return;
        report({State::Case::preparing, std::nullopt});
        const auto* hostPort = remote_.asHostPort();
        if (!hostPort) {
            // Named services reach UDP only through a resolved host and port.
            fail(NWError::dns(DNSSDError::badParam));
            return;
        }
        // The port is passed as digits, 5353 as "5353", and the flag keeps the resolver from
        // looking it up as a service name.
        resolver_.async_resolve(
            hostPort->host, std::to_string(hostPort->port),
            asio::ip::udp::resolver::numeric_service,
            asio::bind_executor(
                binding_.strand(),
                [self = shared_from_this()](const std::error_code& error,
                                            const asio::ip::udp::resolver::results_type& results) {
                    self->resolved(error, results);
                }));
    }

    void resolved(const std::error_code& error,
                  const asio::ip::udp::resolver::results_type& results) {
        // The lookup may have finished before the cancel, with this handler already queued, so the
        // error alone does not tell.
        if (cancelled_) return;
        if (error || results.empty()) {
            fail(error ? AsioSockets::errorFrom(error) : NWError::dns(DNSSDError::noSuchName));
            return;
        }
        std::error_code e;
        // Takes the first address that connects. Connecting UDP sends nothing; it sets the peer
        // and needs a route, so with IPv6 and IPv4 results on a host without an IPv6 route, the
        // first fails and the second is used. Each turn closes the last attempt's socket, as an
        // open one cannot be opened again, and `e` ends up with the last error.
        for (const auto& entry : results) {
            e = {};
            socket_.close(e);
            socket_.open(entry.endpoint().protocol(), e);
            if (!e) socket_.connect(entry.endpoint(), e);
            if (!e) break;
        }
        if (e) {
            fail(AsioSockets::errorFrom(e));
            return;
        }
        // Set before the report, so the state handler can already send from inside its call.
        ready_ = true;
        report({State::Case::ready, std::nullopt});
        // The slot is emptied first, and the parked receive now goes to the socket. If the state
        // handler cancelled, `cancelNow` has already answered it and the slot is empty.
        if (auto pending = std::exchange(pendingReceive_, std::nullopt)) receiveMessage(*pending);
    }

    void received(Bytes datagram, const std::error_code& error,
                  const ReceiveCompletion& completion) {
        if (!error) return completion(std::move(datagram), std::nullopt);
        if (cancelled_) return completion({}, NWError::posix(ECANCELED));
        // Refused (nothing listens at the port) and the like end the flow.
        const auto nwError = failure_.value_or(AsioSockets::errorFrom(error));
        completion({}, nwError);
        // Comes after the completion, so the receiver hears of the error before the state handler
        // does. It does nothing if the completion cancelled.
        fail(nwError);
    }

    void fail(const NWError& error) {
        // The first end wins: a later error neither replaces the stored one nor follows a cancel.
        if (failure_ || cancelled_) return;
        failure_ = error;
        std::error_code ignored;
        socket_.close(ignored);
        report({State::Case::failed, error});
        if (auto pending = std::exchange(pendingReceive_, std::nullopt)) (*pending)({}, error);
    }

    void cancelNow() {
        // Unlike `fail`, this does not look at `failure_`: a failed connection can still move to
        // cancelled.
        if (cancelled_) return;
        cancelled_ = true;
        resolver_.cancel();
        std::error_code ignored;
        socket_.close(ignored);
        report({State::Case::cancelled, std::nullopt});
        if (auto pending = std::exchange(pendingReceive_, std::nullopt))
            (*pending)({}, NWError::posix(ECANCELED));
    }

    AsioSockets::StrandBinding binding_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::resolver resolver_;
    NWEndpoint remote_;
    StateHandler stateHandler_;
    State state_;
    // Filled only before the flow is ready; emptied by `resolved`, `fail` or `cancelNow`,
    // whichever comes first.
    std::optional<ReceiveCompletion> pendingReceive_;
    std::unique_ptr<Bytes> buffer_ = std::make_unique<Bytes>(maxDatagram);
    // Stays true after the flow ends, so it must be tested together with the other two.
    bool ready_ = false;
    bool cancelled_ = false;
    std::optional<NWError> failure_;
};

// What a network without DNS-SD browses: nothing, failing at once as a system without the
// daemon does.
class UnavailableBrowser final : public NWBrowser,
                                 public std::enable_shared_from_this<UnavailableBrowser> {
  public:
    void setStateUpdateHandler(StateHandler handler) override { handler_ = std::move(handler); }
    void setBrowseResultsChangedHandler(ResultsHandler) override {}
    void start(std::shared_ptr<DispatchQueue> queue) override {
        queue_ = std::move(queue);
        // Reported from the queue, not from inside `start`; the block keeps the browser alive
        // until then.
        queue_->async([self = shared_from_this()] {
            if (self->cancelled_ || !self->handler_) return;
            self->handler_({State::Case::failed, NWError::dns(DNSSDError::serviceNotRunning)});
        });
    }
    // Atomic because the queue's block reads it while another thread may cancel. A cancel that
    // comes first suppresses the failure, and no cancelled state is reported.
    void cancel() override { cancelled_ = true; }

  private:
    std::shared_ptr<DispatchQueue> queue_;
    StateHandler handler_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

// Opens nothing yet: an endpoint that cannot be used shows up as a failed state after `start`, not
// here.
std::shared_ptr<NWUDPConnection> AsioNetwork::makeUDPConnection(const NWEndpoint& to) {
    return std::make_shared<AsioUDPConnection>(runtime_->context(), to);
}

std::shared_ptr<NWBrowser> AsioNetwork::makeBrowser(const NWBrowser::Descriptor& descriptor) {
    if (dnssd_) return dnssd_->makeBrowser(descriptor);
    return std::make_shared<UnavailableBrowser>();
}

}  // namespace Platform
