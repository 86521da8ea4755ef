/*
 * Runs TCP connections on Asio, both outgoing and accepted, with their state, sends and receives
 * confined to one strand. Starting posts to that strand, where an accepted socket becomes ready at
 * once and an outgoing one first resolves its service or host name and then connects. Sends queue
 * until the connection is ready and are written one at a time. Failing or cancelling closes the
 * socket, reports the state and completes the queued sends, while operations still pending finish
 * through their own handlers.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "Platform/foundation/Precondition.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AsioSockets.h"

namespace Platform::AsioSockets {

// Records the queue and its strand together under the lock, and stops the program with
// `startsOnce` as the message if a queue was already bound. The queue is dereferenced at once, so
// it must not be null.
Strand& StrandBinding::bind(std::shared_ptr<DispatchQueue> queue, const char* startsOnce) {
    Strand* strand = &strandOf(*queue);
    std::lock_guard guard(lock_);
    precondition(queue_ == nullptr, startsOnce);
    queue_ = std::move(queue);
    strand_ = strand;
    return *strand_;
}

// The category decides what the number means: errno values become POSIX errors and resolver codes
// DNS errors. Other categories keep just their message.
NWError errorFrom(const std::error_code& code) {
    const auto& category = code.category();
    // Asio reports errno values in a category of its own.
    if (category == asio::error::get_system_category() || category == std::system_category() ||
        category == std::generic_category()) {
        return NWError::posix(code.value());
    }
    if (category == asio::error::get_netdb_category() ||
        category == asio::error::get_addrinfo_category()) {
        return NWError::dns(code.value());
    }
    return NWError::other(code.message());
}

NWEndpoint endpointFrom(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    // An IPv4 peer on a dual-stack IPv6 socket appears as a mapped IPv6 address; unwrapping it
    // gives the same text as a plain IPv4 connection.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return NWEndpoint::hostPort(address.to_string(), endpoint.port());
}

// Best effort: a refused option does not stop the connection. The keep-alive timings are set only
// when keep-alive is on, and a timing of zero or less keeps the system's default.
void applyOptions(asio::ip::tcp::socket& socket, const NWParameters& parameters) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(parameters.noDelay), ignored);
    socket.set_option(asio::socket_base::keep_alive(parameters.keepAlive), ignored);
    if (!parameters.keepAlive) return;
    const int fd = socket.native_handle();
    const auto set = [fd](int option, int value) {
        if (value > 0) ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
    };
    set(TCP_KEEPIDLE, parameters.keepAliveIdleSeconds);
    set(TCP_KEEPINTVL, parameters.keepAliveIntervalSeconds);
    set(TCP_KEEPCNT, parameters.keepAliveCount);
}

namespace {

using State = NWConnection::State;

// Everything but `cancel` runs on the strand of the queue given to `start`. Pending I/O holds
// the connection strongly, so it lives until its last completion has run. A named service is
// looked up through the DNS-SD backend and a host name through the system's resolver before
// connecting.
class AsioConnection final : public NWConnection,
                             public std::enable_shared_from_this<AsioConnection> {
  public:
    // No target means that `socket` is already connected. `remote` is held separately so that
    // `endpoint()` has an answer in both cases.
    AsioConnection(asio::ip::tcp::socket socket, std::optional<NWEndpoint> target,
                   NWParameters parameters, NWEndpoint remote,
                   std::shared_ptr<DNSSD> dnssd = nullptr)
        : socket_(std::move(socket)),
          target_(std::move(target)),
          parameters_(parameters),
          remote_(std::move(remote)),
          dnssd_(std::move(dnssd)) {}

    // Stored without synchronisation while `report` reads it on the strand, so it must be set
    // before `start` or on the strand itself.
    void setStateUpdateHandler(StateHandler handler) override {
        stateHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        auto& strand = binding_.bind(queue, "a connection starts once");
        queue_ = std::move(queue);  // read on the strand only, after this post
        // The posted block owns a reference, so the caller may drop its own at once. The object
        // must already be held by a shared_ptr for `shared_from_this` to work.
        asio::post(strand, [self = shared_from_this()] { self->begin(); });
    }

    void send(Bytes content, SendCompletion completion) override {
        if (cancelled_ || failure_) {
            // Posted, so that the completion does not run inside the caller's `send`. The error is
            // captured now.
            post([completion = std::move(completion), error = closedError()] {
                if (completion) completion(error);
            });
            return;
        }
        // The bytes count before the limit is checked, and the send that crosses it is queued as
        // well, so its completion receives the same ENOBUFS as the others. A queue of exactly the
        // limit is accepted.
        queuedBytes_ += content.size();
        sends_.push_back({std::move(content), std::move(completion)});
        if (queuedBytes_ > AsioNetwork::maxQueuedSendBytes) {
            // Reported later, as every outcome is: the caller is still inside `send`.
            post([self = shared_from_this()] { self->fail(NWError::posix(ENOBUFS)); });
            return;
        }
        // Before the connection is ready, sends just wait here and `becomeReady` starts them.
        // During a write, `wrote` picks up the next.
        if (!writing_ && isReady_) writeNext();
    }

    // Completes once `minimum` bytes have arrived or the buffer of `maximum` is full: 4 and 4
    // waits for exactly four bytes, 1 and 4096 takes whatever comes first. Unlike in `send`, the
    // completion must be callable.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        if (cancelled_ || failure_ || !isReady_) {
            post([completion = std::move(completion), error = closedError()] {
                completion({}, false, error);
            });
            return;
        }
        // Zero is raised to one, because a read into an empty buffer would finish at once without
        // data. The handler shares the buffer, which keeps it alive during the read.
        auto buffer = std::make_shared<Bytes>(std::max<std::size_t>(maximum, 1));
        asio::async_read(
            socket_, asio::buffer(*buffer),
            asio::transfer_at_least(std::max<std::size_t>(minimum, 1)),
            asio::bind_executor(
                binding_.strand(),
                [self = shared_from_this(), buffer, completion = std::move(completion)](
                    const std::error_code& error, std::size_t count) {
                    // Cuts the buffer to what arrived, also on an error, so partial data still
                    // reaches the completion.
                    buffer->resize(count);
                    self->received(std::move(*buffer), error, completion);
                }));
    }

    void cancel() override {
        // Two ways to cancel: a started connection goes through `cancelNow`, with its reports and
        // completions, and one that was not started just closes its socket.
        binding_.cancel([self = shared_from_this()] { self->cancelNow(); },
                        [this] {
                            // Never started: nothing runs concurrently and nothing is reported.
                            cancelled_ = true;
                            std::error_code ignored;
                            socket_.close(ignored);
                        });
    }

    std::optional<NWPath> currentPath() const override {
        // Checked before readiness, because `isReady_` stays true after a failure. While preparing
        // there is no path yet.
        if (waiting_ || failure_) {
            return NWPath{NWPath::Status::unsatisfied, NWPath::UnsatisfiedReason::notAvailable,
                          std::nullopt, std::nullopt};
        }
        if (isReady_ && !cancelled_) {
            return NWPath{NWPath::Status::satisfied, std::nullopt, local_, remote_};
        }
        return std::nullopt;
    }

    const NWEndpoint& endpoint() const override { return remote_; }

  private:
    struct PendingSend {
        Bytes bytes;
        SendCompletion completion;
    };

    template <class F>
    void post(F block) {
        asio::post(binding_.strand(), std::move(block));
    }

    // The recorded failure takes precedence; a cancelled connection and one that is not ready yet
    // both give ECANCELED.
    std::optional<NWError> closedError() const {
        if (failure_) return failure_;
        return NWError::posix(ECANCELED);
    }

    // Reporting the current state again does nothing. The new state is stored before the handler
    // runs.
    void report(State state) {
        if (state_ == state) return;
        state_ = state;
        if (stateHandler_) stateHandler_(state_);
    }

    void begin() {
        // `cancel` may have come between `start` and this block; then nothing is begun or
        // reported.
        if (cancelled_) return;
        report({State::Case::preparing, std::nullopt});
        if (!target_) {
            becomeReady();
            return;
        }
        if (const auto* service = target_->asService()) {
            resolveService(*service);
        } else {
            // A target that is not a service must be a host and port, since the result is
            // dereferenced unchecked.
            connectTo(*target_->asHostPort());
        }
    }

    void resolveService(const NWEndpoint::Service& service) {
        if (dnssd_ == nullptr) {
            wait(NWError::dns(DNSSDError::serviceNotRunning));
            return;
        }
        // The queue's blocks run on the strand: the completion is on it too.
        dnssd_->resolve(service, queue_, [self = shared_from_this()](DNSSD::Resolved resolved) {
            // The connection may have been cancelled during the lookup; connecting now would use a
            // socket already closed.
            if (self->cancelled_) return;
            if (resolved) {
                self->connectTo(*resolved);
            } else {
                self->wait(resolved.error());
            }
        });
    }

    void connectTo(const NWEndpoint::HostPort& to) {
        // Armed here, so the time spent finding a named service does not count towards the
        // time-out.
        armConnectTimer();
        std::error_code error;
        // Parsing doubles as the test: a literal address connects directly, and text that does not
        // parse is treated as a host name.
        const auto address = asio::ip::make_address(to.host, error);
        if (!error) {
            socket_.async_connect(
                {address, to.port},
                asio::bind_executor(
                    binding_.strand(),
                    [self = shared_from_this()](const std::error_code& e) { self->connected(e); }));
            return;
        }
        resolver_.emplace(binding_.strand());
        // The port is passed as digits, and `numeric_service` keeps the resolver from looking it
        // up as a service name.
        resolver_->async_resolve(
            to.host, std::to_string(to.port), asio::ip::tcp::resolver::numeric_service,
            asio::bind_executor(
                binding_.strand(),
                [self = shared_from_this()](const std::error_code& e,
                                            const asio::ip::tcp::resolver::results_type& results) {
                    self->resolvedHost(e, results);
                }));
    }

    // The time-out covers finding the host's addresses as well as connecting.
    void armConnectTimer() {
        // Zero or less means no time-out of our own.
        if (parameters_.connectionTimeoutSeconds <= 0) return;
        connectTimer_ = std::make_unique<asio::steady_timer>(
            binding_.strand(), std::chrono::seconds(parameters_.connectionTimeoutSeconds));
        connectTimer_->async_wait([self = shared_from_this()](const std::error_code& e) {
            // An error means the timer was cancelled. The flags cover an expiry whose handler was
            // already queued when the connection became ready or was cancelled, as cancelling
            // cannot recall it.
            if (e || self->isReady_ || self->cancelled_) return;
            // Set before the abort, so that the lookup or connect ended by it is reported as
            // ETIMEDOUT and not as an aborted operation.
            self->connectTimedOut_ = true;
            if (self->resolver_) self->resolver_->cancel();
            std::error_code ignored;
            self->socket_.close(ignored);
        });
    }

    void resolvedHost(const std::error_code& error,
                      const asio::ip::tcp::resolver::results_type& results) {
        if (cancelled_) return;
        // Comes before the error check: a lookup aborted by the time-out would otherwise count as
        // waiting, and one that succeeded just before it would start a connect after the deadline.
        if (connectTimedOut_) {
            connected(asio::error::timed_out);
            return;
        }
        if (error || results.empty()) {
            // The attempt ends here, so the timer must not fire later and close the socket.
            if (connectTimer_) connectTimer_->cancel();
            wait(error ? errorFrom(error) : NWError::dns(DNSSDError::noSuchName));
            return;
        }
        // Every address in turn, as the resolver ordered them.
        asio::async_connect(
            socket_, results,
            asio::bind_executor(binding_.strand(),
                                [self = shared_from_this()](const std::error_code& e,
                                                            const asio::ip::tcp::endpoint&) {
                                    self->connected(e);
                                }));
    }

    // Refused, unreachable or not found: the route is not there (yet); the owner decides.
    void wait(const NWError& error) {
        // Nothing retries from here. The flag is not cleared again, and `currentPath` reports the
        // route as unsatisfied from now on.
        waiting_ = true;
        report({State::Case::waiting, error});
    }

    // The end of each connect attempt. A cancelled one stays silent because `cancelNow` has
    // already reported, a time-out is a final failure, and other errors leave the connection
    // waiting.
    void connected(const std::error_code& error) {
        if (connectTimer_) connectTimer_->cancel();
        if (cancelled_) return;
        if (connectTimedOut_) {
            fail(NWError::posix(ETIMEDOUT));
            return;
        }
        if (error) {
            wait(errorFrom(error));
            return;
        }
        becomeReady();
    }

    void becomeReady() {
        applyOptions(socket_, parameters_);
        std::error_code error;
        const auto local = socket_.local_endpoint(error);
        if (!error) local_ = endpointFrom(local);
        // Set before the report, so a handler can call `send` or `receive` from within the ready
        // notification.
        isReady_ = true;
        report({State::Case::ready, std::nullopt});
        // A send made by that handler may already have started writing, hence the check of
        // `writing_`.
        if (!sends_.empty() && !writing_) writeNext();
    }

    // One write at a time, since overlapping ones could mix their bytes. The send stays at the
    // front of the deque while Asio reads its buffer; appending to a deque does not move existing
    // elements.
    void writeNext() {
        writing_ = true;
        asio::async_write(
            socket_, asio::buffer(sends_.front().bytes),
            asio::bind_executor(binding_.strand(),
                                [self = shared_from_this()](const std::error_code& error,
                                                            std::size_t) { self->wrote(error); }));
    }

    void wrote(const std::error_code& error) {
        // Cleared before the completion runs, so a `send` made inside it may start the next write;
        // the check at the end then avoids starting a second.
        writing_ = false;
        auto done = std::move(sends_.front());  // the send just written stayed at the front
        sends_.pop_front();
        queuedBytes_ -= done.bytes.size();
        if (error) {
            // Closing the socket aborts the write with an error of its own, so the cancellation or
            // the first failure is reported in its place.
            const auto nwError =
                cancelled_ ? NWError::posix(ECANCELED) : failure_.value_or(errorFrom(error));
            if (done.completion) done.completion(nwError);
            fail(nwError);
            // `fail` returns early if the connection has already failed or been cancelled, so the
            // queue is emptied here for those cases too.
            completeAllSends(nwError);
            return;
        }
        if (done.completion) done.completion(std::nullopt);
        if (!sends_.empty() && !writing_ && !cancelled_ && !failure_) writeNext();
    }

    // Every queued send but the one being written, whose buffer Asio uses until its handler
    // runs; that handler completes it.
    void completeAllSends(const NWError& error) {
        // The sends move to a local queue before their completions run, so a completion that calls
        // back in cannot disturb the loop. With A being written and B and C behind it, B and C
        // complete now and A stays.
        std::deque<PendingSend> pending;
        if (writing_ && !sends_.empty()) {
            pending.assign(std::make_move_iterator(std::next(sends_.begin())),
                           std::make_move_iterator(sends_.end()));
            sends_.erase(std::next(sends_.begin()), sends_.end());
            // What remains is the size of the send in flight, which `wrote` subtracts to reach
            // zero.
            queuedBytes_ = sends_.front().bytes.size();
        } else {
            pending = std::move(sends_);
            sends_.clear();
            queuedBytes_ = 0;
        }
        for (auto& send : pending) {
            if (send.completion) send.completion(error);
        }
    }

    void received(Bytes bytes, const std::error_code& error, const ReceiveCompletion& completion) {
        if (!error) {
            completion(std::move(bytes), false, std::nullopt);
        } else if (error == asio::error::eof) {
            completion(std::move(bytes), true, std::nullopt);
        } else if (cancelled_) {
            completion(std::move(bytes), false, NWError::posix(ECANCELED));
        } else {
            // If the connection has already failed, closing the socket is what ended this read, so
            // the first failure is passed on.
            const auto nwError = failure_ ? *failure_ : errorFrom(error);
            completion(std::move(bytes), false, nwError);
            fail(nwError);
        }
    }

    // The first failure is kept, and one after a cancellation is ignored. Closing the socket makes
    // pending operations finish, which releases their references to the connection.
    void fail(const NWError& error) {
        if (failure_ || cancelled_) return;
        failure_ = error;
        std::error_code ignored;
        socket_.close(ignored);
        report({State::Case::failed, error});
        completeAllSends(error);
    }

    void cancelNow() {
        if (cancelled_) return;
        // Set before closing, so handlers of aborted operations see a cancellation and not a
        // failure. A connection that has already failed still reports `cancelled` once.
        cancelled_ = true;
        if (connectTimer_) connectTimer_->cancel();
        if (resolver_) resolver_->cancel();
        std::error_code ignored;
        socket_.close(ignored);
        report({State::Case::cancelled, std::nullopt});
        completeAllSends(NWError::posix(ECANCELED));
    }

    StrandBinding binding_;

    // On the strand from here on.
    asio::ip::tcp::socket socket_;
    std::optional<NWEndpoint> target_;  // outgoing only
    NWParameters parameters_;
    NWEndpoint remote_;
    std::shared_ptr<DNSSD> dnssd_;  // outgoing only; none: named services are not reachable
    std::shared_ptr<DispatchQueue> queue_;
    std::optional<asio::ip::tcp::resolver> resolver_;  // while a host name is looked up
    std::optional<NWEndpoint> local_;
    StateHandler stateHandler_;
    State state_;
    std::unique_ptr<asio::steady_timer> connectTimer_;
    std::deque<PendingSend> sends_;
    // Bytes of the sends in `sends_`, including the one being written.
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool isReady_ = false;
    bool waiting_ = false;
    bool connectTimedOut_ = false;
    bool cancelled_ = false;
    std::optional<NWError> failure_;
};

}  // namespace

// Wraps a socket that is already connected; it still needs `start`. If the peer's address cannot
// be read, an empty host with port 0 stands for it.
std::shared_ptr<NWConnection> makeAccepted(asio::ip::tcp::socket socket, NWParameters parameters) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    auto remote = error ? NWEndpoint::hostPort("", 0) : endpointFrom(peer);
    return std::make_shared<AsioConnection>(std::move(socket), std::nullopt, parameters,
                                            std::move(remote));
}

}  // namespace Platform::AsioSockets

namespace Platform {

std::shared_ptr<NWConnection> AsioNetwork::makeConnection(const NWEndpoint& to,
                                                          const NWParameters& parameters) {
    // The destination is passed twice: as the target to connect to and as the remote endpoint to
    // report. The socket is not opened until connecting, so nothing happens on the network before
    // `start`.
    auto remote = to;
    return std::make_shared<AsioSockets::AsioConnection>(asio::ip::tcp::socket(runtime_->context()),
                                                         to, parameters, std::move(remote), dnssd_);
}

}  // namespace Platform
