/*
 * Turns a port into a listening TCP socket and feeds the connections it accepts to a handler.
 * `makeListener` binds and listens right away, so the port is known before `start`, then wraps the
 * acceptor in a listener. `start` ties that listener to a queue's strand, where `acceptNext` and
 * `accepted` call each other in turn, with one accept pending at a time. The loop ends when
 * `cancelled_` or `failed_` is set, and both also silence late DNS-SD reports.
 */
#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/foundation/Precondition.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AsioSockets.h"

namespace Platform {

namespace {

using State = NWListener::State;

// Accepts on the strand of the queue given to `start`; the pending accept holds the listener.
// With a DNS-SD backend its service is published for its port from `start` until it is
// cancelled or destroyed; while publishing fails it waits with that DNS error, still accepting.
class AsioListener final : public NWListener, public std::enable_shared_from_this<AsioListener> {
  public:
    AsioListener(asio::ip::tcp::acceptor acceptor, NWParameters parameters, std::uint16_t port,
                 std::shared_ptr<DNSSD> dnssd)
        : acceptor_(std::move(acceptor)),
          parameters_(parameters),
          port_(port),
          dnssd_(std::move(dnssd)) {}

    // Stored without a lock although the strand reads it, so handlers must be set before `start`
    // or on the listener's queue.
    void setStateUpdateHandler(StateHandler handler) override {
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(NewConnectionHandler handler) override {
        connectionHandler_ = std::move(handler);
    }
    // Read once, by the `publish` that `start` runs: a service set after that has no effect.
    void setService(std::optional<Service> service) override { service_ = std::move(service); }
    void setServiceRegistrationUpdateHandler(RegistrationHandler handler) override {
        registrationHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        // `bind` gets a copy of `queue`, so it must come before the move below. It also yields the
        // strand that the post needs.
        auto& strand = binding_.bind(queue, "a listener starts once");
        queue_ = std::move(queue);  // read on the strand only, after this post
        asio::post(strand, [self = shared_from_this()] {
            // A cancel before `start` has already closed the acceptor; the listener then stays
            // silent, without even a cancelled state.
            if (self->cancelled_) return;
            self->report({State::Case::ready, std::nullopt});
            self->acceptNext();
            self->publish();
        });
    }

    void cancel() override {
        // Once started, the first closure may be posted, so it owns the listener until it has run.
        // Before that, the second runs inside this call, so `this` is enough, and with no queue to
        // report on it tells the handler nothing.
        binding_.cancel(
            [self = shared_from_this()] {
                if (self->cancelled_) return;
                // Set before the acceptor closes: the aborted accept finds the flag in `accepted`
                // and returns without re-arming, which lets go of the listener.
                self->cancelled_ = true;
                std::error_code ignored;
                self->acceptor_.close(ignored);
                if (self->retryTimer_) self->retryTimer_->cancel();
                self->registration_.reset();  // withdraws the service
                self->report({State::Case::cancelled, std::nullopt});
            },
            [this] {
                cancelled_ = true;
                std::error_code ignored;
                acceptor_.close(ignored);
            });
    }

    std::optional<std::uint16_t> port() const override { return port_; }

  private:
    // Repeats are dropped: an `add` that arrives while the listener is already ready tells the
    // state handler nothing. The new state is stored first, so a handler that cancels from inside
    // is compared with the current one.
    void report(State state) {
        if (state_ == state) return;
        state_ = state;
        if (stateHandler_) stateHandler_(state_);
    }

    // The registration's reports come on the listener's queue, hence on its strand. They hold
    // the listener weakly: the listener holds the registration.
    void publish() {
        if (!service_ || dnssd_ == nullptr) return;
        registration_ = dnssd_->publish(
            *service_, port_, queue_,
            [weak = weak_from_this()](const RegistrationChange& change) {
                if (auto self = weak.lock()) self->registrationChanged(change);
            },
            [weak = weak_from_this()](const NWError& error) {
                if (auto self = weak.lock()) self->registrationFailed(error);
            });
    }

    void registrationChanged(const RegistrationChange& change) {
        if (cancelled_ || failed_) return;
        // Brings a waiting listener back to ready. Other kinds of change leave the state alone but
        // still reach the handler.
        if (change.kind == RegistrationChange::Kind::add) {
            report({State::Case::ready, std::nullopt});
        }
        if (registrationHandler_) registrationHandler_(change);
    }

    void registrationFailed(const NWError& error) {
        if (cancelled_ || failed_) return;
        // `failed_` stays false here, so accepting goes on and a later `add` can still end the
        // wait.
        report({State::Case::waiting, error});
    }

    void acceptNext() {
        acceptor_.async_accept(asio::bind_executor(
            binding_.strand(), [self = shared_from_this()](const std::error_code& error,
                                                           asio::ip::tcp::socket socket) {
                self->accepted(error, std::move(socket));
            }));
    }

    void accepted(const std::error_code& error, asio::ip::tcp::socket socket) {
        if (cancelled_ || failed_) return;
        if (!error) {
            auto connection = AsioSockets::makeAccepted(std::move(socket), parameters_);
            // With no handler to take the connection, it is cancelled instead of being left open.
            if (connectionHandler_) {
                connectionHandler_(std::move(connection));
            } else {
                connection->cancel();
            }
            // If the handler has just cancelled the listener, this accept fails on the closed
            // acceptor and `accepted` stops at the flag.
            acceptNext();
            return;
        }
        const int code = error.value();
        // These spoil one connection or one call, such as a peer that gave up before it was
        // accepted; the acceptor itself still works.
        if (code == ECONNABORTED || code == EPROTO || code == EINTR) {
            acceptNext();
        } else if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // Out of descriptors or memory: wait a little instead of spinning on the error.
            retryTimer_ = std::make_unique<asio::steady_timer>(binding_.strand(),
                                                               std::chrono::milliseconds(100));
            // The timer was made with the strand, so its handler needs no binding. Cancelling a
            // timer cannot recall a handler that is already queued, hence the check of the flag
            // besides `e`.
            retryTimer_->async_wait([self = shared_from_this()](const std::error_code& e) {
                if (!e && !self->cancelled_) self->acceptNext();
            });
        } else {
            // No accept is armed after this, so the registration is dropped too: the service must
            // not stay published for a port that nobody accepts on.
            failed_ = true;
            registration_.reset();
            report({State::Case::failed, AsioSockets::errorFrom(error)});
        }
    }

    AsioSockets::StrandBinding binding_;

    asio::ip::tcp::acceptor acceptor_;
    NWParameters parameters_;
    const std::uint16_t port_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    std::shared_ptr<DNSSD> dnssd_;
    std::shared_ptr<DispatchQueue> queue_;
    std::optional<Service> service_;
    RegistrationHandler registrationHandler_;
    std::unique_ptr<DNSSD::Registration> registration_;
    State state_;
    std::unique_ptr<asio::steady_timer> retryTimer_;
    bool cancelled_ = false;
    bool failed_ = false;
};

// Dual-stack where the system has IPv6, else IPv4 only.
tl::expected<asio::ip::tcp::acceptor, std::error_code> openAcceptor(asio::io_context& context,
                                                                    std::uint16_t port) {
    std::error_code error;
    asio::ip::tcp::acceptor acceptor(context);
    acceptor.open(asio::ip::tcp::v6(), error);
    if (!error) {
        // Off, so one socket also takes IPv4 peers. It has to be set before `bind`.
        acceptor.set_option(asio::ip::v6_only(false), error);
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        acceptor.bind({asio::ip::tcp::v6(), port}, error);
    }
    // Reached when the IPv6 socket cannot be opened or bound. The acceptor is closed first because
    // opening one that is already open fails.
    if (error) {
        std::error_code ignored;
        acceptor.close(ignored);
        error.clear();
        acceptor.open(asio::ip::tcp::v4(), error);
        if (error) return tl::unexpected(error);
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        acceptor.bind({asio::ip::tcp::v4(), port}, error);
        if (error) return tl::unexpected(error);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return tl::unexpected(error);
    return acceptor;
}

}  // namespace

AsioNetwork::AsioNetwork(std::shared_ptr<ThreadedRuntime> runtime, std::shared_ptr<DNSSD> dnssd)
    : runtime_(std::move(runtime)), dnssd_(std::move(dnssd)) {
    // `makeListener` uses the runtime unchecked; a null `dnssd` is allowed and means no backend.
    precondition(runtime_ != nullptr, "the network needs its runtime");
}

tl::expected<std::shared_ptr<NWListener>, NWError> AsioNetwork::makeListener(
    const NWParameters& parameters, std::uint16_t port) {
    // The socket listens from here on, so peers may connect before `start`; the system holds them
    // in its backlog until the first accept.
    auto acceptor = openAcceptor(runtime_->context(), port);
    if (!acceptor) return tl::unexpected(AsioSockets::errorFrom(acceptor.error()));
    std::error_code error;
    // Asks the socket for its real port: given 0, the system picks a free one, say 49731, and that
    // is what `port` returns and `publish` announces.
    const auto bound = acceptor->local_endpoint(error);
    if (error) return tl::unexpected(AsioSockets::errorFrom(error));
    return std::make_shared<AsioListener>(std::move(*acceptor), parameters, bound.port(), dnssd_);
}

}  // namespace Platform
