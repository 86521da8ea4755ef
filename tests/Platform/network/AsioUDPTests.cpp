// UDP flows on real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Platform/network/AsioNetwork.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

using Case = NWUDPConnection::State::Case;
using TestSupport::eventually;

// A plain socket on 127.0.0.1 that answers whoever wrote to it last.
struct Server {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    sockaddr_in peer{};
    socklen_t peerLength = 0;

    // The port in local is zero, so bind picks a free one; getsockname then writes it back into
    // local, in network byte order. The two calls depend on this order.
    Server() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            throw std::runtime_error("bind");
        }
        port = ntohs(local.sin_port);
    }
    ~Server() { ::close(fd); }
    // Does not block: with no datagram waiting it returns nothing, so tests poll it. It also
    // stores the sender's address, which answer uses as its destination.
    std::optional<Bytes> receive() {
        // Bigger than the largest UDP payload over IPv4, so a datagram is not cut short.
        Bytes buffer(65536);
        // recvfrom takes the room available from this field and overwrites it with the address's
        // real length, so it is set again before the call.
        peerLength = sizeof peer;
        const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    // Needs an earlier successful receive, which supplies the address to send to.
    void answer(const Bytes& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
};

// A flow and what happened to it.
struct Flow {
    std::shared_ptr<NWUDPConnection> connection;
    std::mutex lock;
    std::vector<NWUDPConnection::State> states;  // guarded by lock
    std::vector<Bytes> received;                 // guarded by lock
    std::optional<NWError> receiveError;         // guarded by lock

    // Installs the state handler before starting, so that the first state is not missed. The
    // handlers capture this, so a Flow must stay in place and outlive them; the tests keep it as a
    // local and wait for the pending receive to end before returning.
    Flow(Network& network, const NWEndpoint& to, const std::shared_ptr<DispatchQueue>& queue)
        : connection(network.makeUDPConnection(to)) {
        connection->setStateUpdateHandler([this](const NWUDPConnection::State& state) {
            std::lock_guard guard(lock);
            states.push_back(state);
        });
        connection->start(queue);
        // Armed before the flow is ready, as a receiver does.
        queue->async([this] { keepReceiving(); });
    }
    // Takes one datagram per receive and arms the next from inside the callback. The first error
    // ends the chain, so a set receiveError also means that no receive is pending.
    void keepReceiving() {
        connection->receiveMessage([this](Bytes datagram, const std::optional<NWError>& error) {
            {
                std::lock_guard guard(lock);
                if (error) {
                    receiveError = error;
                    return;
                }
                received.push_back(std::move(datagram));
            }
            // Called after the inner block has released the lock: if the next receive completed at
            // once on this thread, locking the mutex again would deadlock.
            keepReceiving();
        });
    }
    // Returns a copy, so the caller can look at the state without holding the lock.
    std::optional<NWUDPConnection::State> last() {
        std::lock_guard guard(lock);
        return states.empty() ? std::nullopt : std::optional(states.back());
    }
};

class AsioUDPTest : public ::testing::Test {
  protected:
    // The network and the queue are built from the runtime, so it has to be declared first;
    // members are destroyed in reverse, which makes it the last to let go.
    std::shared_ptr<ThreadedRuntime> runtime = std::make_shared<ThreadedRuntime>(2);
    std::shared_ptr<AsioNetwork> network = std::make_shared<AsioNetwork>(runtime);
    std::shared_ptr<DispatchQueue> queue = runtime->makeQueue("test.udp");
};

TEST_F(AsioUDPTest, DatagramsGoBothWaysWholeAndCancelEndsTheFlow) {
    Server server;
    Flow flow(*network, NWEndpoint::hostPort("127.0.0.1", server.port), queue);
    ASSERT_TRUE(eventually([&] { return flow.last() && flow.last()->kind == Case::ready; }));

    // Success is an empty optional, so a made-up error stands for "not completed yet" and keeps
    // the two apart.
    std::optional<NWError> sent = NWError::posix(-1);
    std::mutex sentLock;
    queue->async([&] {
        flow.connection->send(Bytes(1200, 0x5A), [&](const std::optional<NWError>& error) {
            std::lock_guard guard(sentLock);
            sent = error;
        });
    });
    std::optional<Bytes> got;
    // The poll stores its result in got, so the datagram that ends the wait is the one compared
    // below.
    ASSERT_TRUE(eventually([&] { return (got = server.receive()).has_value(); }));
    EXPECT_EQ(*got, Bytes(1200, 0x5A));
    // The server may read the datagram before the send's completion has run.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(sentLock);
        return sent != NWError::posix(-1);
    }));
    {
        std::lock_guard guard(sentLock);
        EXPECT_EQ(sent, std::nullopt);
    }
    server.answer(Bytes{1, 2, 3});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(flow.lock);
        return !flow.received.empty();
    }));
    {
        std::lock_guard guard(flow.lock);
        // One answer was sent, and it must arrive as a single datagram with its three bytes
        // together.
        EXPECT_EQ(flow.received[0], (Bytes{1, 2, 3}));
    }

    flow.connection->cancel();
    ASSERT_TRUE(eventually([&] { return flow.last()->kind == Case::cancelled; }));
    // The receive armed after the last datagram ends with the cancellation.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(flow.lock);
        return flow.receiveError.has_value();
    }));
    // Declared after flow, so the lock is released before the Flow that owns it is destroyed.
    std::lock_guard guard(flow.lock);
    EXPECT_EQ(*flow.receiveError, NWError::posix(ECANCELED));
}

TEST_F(AsioUDPTest, APortNobodyListensOnFailsTheFlowWithConnectionRefused) {
    std::uint16_t closedPort;
    {
        // Binding and closing a socket yields a port number that was free a moment ago, with
        // nobody listening on it now.
        Server gone;
        closedPort = gone.port;
    }
    Flow flow(*network, NWEndpoint::hostPort("127.0.0.1", closedPort), queue);
    // UDP has no handshake, so the flow becomes ready although nobody listens. The refusal comes
    // back only after a datagram has been sent.
    ASSERT_TRUE(eventually([&] { return flow.last() && flow.last()->kind == Case::ready; }));
    queue->async([&] { flow.connection->send(Bytes{1}, nullptr); });
    ASSERT_TRUE(eventually([&] { return flow.last()->kind == Case::failed; }));
    EXPECT_EQ(flow.last()->error, NWError::posix(ECONNREFUSED));
    // The failure must also end the receive armed at the start, with the same error as the state.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(flow.lock);
        return flow.receiveError.has_value();
    }));
    std::lock_guard guard(flow.lock);
    EXPECT_EQ(flow.receiveError, NWError::posix(ECONNREFUSED));
}

TEST_F(AsioUDPTest, AHostThatDoesNotExistFailsWithADNSError) {
    // The .invalid top-level domain is reserved and does not resolve, so the lookup fails without
    // depending on a real host.
    Flow flow(*network, NWEndpoint::hostPort("no-such-host.invalid", 5000), queue);
    ASSERT_TRUE(eventually([&] { return flow.last() && flow.last()->kind == Case::failed; }));
    // Fatal on failure, because the next line dereferences the error.
    ASSERT_TRUE(flow.last()->error.has_value());
    EXPECT_EQ(flow.last()->error->domain, NWError::Domain::dns);
    // The receive armed before the flow was ready ends too, before the flow goes.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(flow.lock);
        return flow.receiveError.has_value();
    }));
}

}  // namespace
}  // namespace Platform
