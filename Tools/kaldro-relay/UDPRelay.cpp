/*
 * Passes UDP datagrams between a client and a target on one background thread, holding each for
 * the delays its channel chooses. The thread waits in ppoll, reads and queues arrivals, then sends
 * what has come due. The queue and the client's address belong to that thread alone, while the
 * channels and counters are shared with callers under a mutex. Destruction raises a flag, writes
 * to a pipe to end the wait, and joins the thread.
 */
#include "UDPRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <queue>
#include <vector>

namespace KaldroRelay {

namespace {

using Clock = std::chrono::steady_clock;

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

struct UDPRelay::Core {
    int client = -1;    // bound to the relay's port
    int upstream = -1;  // connected to the target
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};

    mutable std::mutex lock;  // guards the channels and counters
    Platform::UDPChannel toTarget, toClient;
    std::uint64_t deliveredToTarget = 0, deliveredToClient = 0;
    std::function<bool(std::span<const std::uint8_t>)> spare;

    // Sender of the latest datagram on the client side, where replies go. A zero length means
    // nobody has sent yet, and datagrams from the target then have no destination.
    sockaddr_storage clientAddress{};
    socklen_t clientLength = 0;

    struct Due {
        Clock::time_point at;
        std::uint64_t order;  // equal times keep their order
        bool toTarget;
        std::vector<std::uint8_t> bytes;
        // With std::greater this puts the earliest entry on top of the queue; of two due at the
        // same time, order 7 leaves before order 8.
        bool operator>(const Due& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<>> pending;
    std::uint64_t order = 0;

    // Also cleans up after a start that failed partway: descriptors not yet opened are still -1
    // and are skipped.
    ~Core() {
        for (int fd : {client, upstream, wake[0], wake[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void take(int fd, bool fromClient) {
        // Larger than a UDP payload can be, so recvfrom cuts nothing off.
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;  // drained, or the target refused: nothing to pass on
            if (fromClient) {
                clientAddress = from;
                clientLength = length;
            }
            // One entry for each copy to send: an empty list from route drops the datagram, two
            // entries duplicate it. When spare returns true the channel is not asked, and the
            // single zero delay sends it on at once. The lock is not held while spare runs.
            std::vector<std::chrono::nanoseconds> delays{std::chrono::nanoseconds::zero()};
            if (!spare || !spare({buffer.data(), static_cast<std::size_t>(n)})) {
                std::lock_guard guard(lock);
                delays = (fromClient ? toTarget : toClient).route();
            }
            const auto now = Clock::now();
            for (const auto delay : delays) {
                // Delays can reorder traffic: datagram 0 with 20 ms and datagram 1 with 5 ms,
                // taken together, leave as 1, then 0.
                pending.push(
                    {now + delay, order++, fromClient, {buffer.begin(), buffer.begin() + n}});
            }
        }
    }

    void deliverDue() {
        const auto now = Clock::now();
        while (!pending.empty() && pending.top().at <= now) {
            // A reference into the queue, so the pop has to come last.
            const auto& due = pending.top();
            if (due.toTarget) {
                ::send(upstream, due.bytes.data(), due.bytes.size(), MSG_DONTWAIT);
            } else if (clientLength > 0) {
                ::sendto(client, due.bytes.data(), due.bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&clientAddress), clientLength);
            }
            {
                std::lock_guard guard(lock);
                ++(due.toTarget ? deliveredToTarget : deliveredToClient);
            }
            pending.pop();
        }
    }

    void run() {
        while (!stopping.load()) {
            timespec timeout{};
            const timespec* wait = nullptr;  // none due: sleep until a datagram comes
            if (!pending.empty()) {
                // Clamped at zero because the entry may have come due since the last check, and
                // ppoll rejects a negative timeout.
                const auto left =
                    std::max(Clock::duration::zero(), pending.top().at - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                // The nanosecond part must stay below one second: 1,500,000,000 ns splits into 1 s
                // and 500,000,000 ns.
                timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                wait = &timeout;
            }
            pollfd fds[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) take(client, true);
            // POLLERR counts too: a refused send leaves an error on the connected socket, and the
            // recvfrom in take clears it. Left there, it would make ppoll return at once, over and
            // over.
            if (fds[1].revents & (POLLIN | POLLERR)) take(upstream, false);
            deliverDue();
        }
    }
};

tl::expected<std::unique_ptr<UDPRelay>, std::string> UDPRelay::start(const Options& options) {
    auto core = std::make_unique<Core>();
    core->toTarget.configure(options.toTarget);
    core->toClient.configure(options.toClient);
    core->spare = options.spare;

    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const auto port = std::to_string(options.targetPort);
    if (const int e = ::getaddrinfo(options.targetHost.c_str(), port.c_str(), &hints, &found);
        e != 0) {
        return tl::unexpected("cannot find " + options.targetHost + ": " + ::gai_strerror(e));
    }
    core->upstream = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool connected =
        core->upstream >= 0 && ::connect(core->upstream, found->ai_addr, found->ai_addrlen) == 0;
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    if (!connected) return tl::unexpected(failure("cannot reach the target"));

    // Opened in the target's address family, which decides between the IPv6 and IPv4 loopback
    // address below.
    core->client = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (core->client < 0) return tl::unexpected(failure("cannot open the relay's socket"));
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(local);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(options.listenPort);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(local);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(options.listenPort);
        length = sizeof a;
    }
    // getsockname overwrites local with the bound address, which is how a listenPort of 0 yields
    // the port the system picked.
    if (::bind(core->client, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(core->client, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return tl::unexpected(failure("cannot bind the relay's port"));
    }
    if (::pipe2(core->wake, O_CLOEXEC) != 0) return tl::unexpected(failure("cannot make a pipe"));

    const auto bound = family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(local).sin_port;
    auto relay = std::unique_ptr<UDPRelay>(new UDPRelay(std::move(core)));
    relay->port_ = ntohs(bound);
    // Started last, when the sockets and the pipe are ready. The raw pointer stays valid because
    // the relay owns the Core and joins the thread before its members are destroyed.
    relay->thread_ = std::thread([core = relay->core_.get()] { core->run(); });
    return relay;
}

UDPRelay::UDPRelay(std::unique_ptr<Core> core) : core_(std::move(core)) {}

UDPRelay::~UDPRelay() {
    // Set before the write, so the woken thread finds it true. The byte is left unread, so a
    // thread just about to enter ppoll also returns at once. Datagrams not yet due are dropped.
    core_->stopping = true;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(core_->wake[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
}

Platform::UDPCounts UDPRelay::counts(Direction direction) const {
    std::lock_guard guard(core_->lock);
    return (direction == Direction::toTarget ? core_->toTarget : core_->toClient).counts();
}

std::uint64_t UDPRelay::delivered(Direction direction) const {
    std::lock_guard guard(core_->lock);
    return direction == Direction::toTarget ? core_->deliveredToTarget : core_->deliveredToClient;
}

}  // namespace KaldroRelay
