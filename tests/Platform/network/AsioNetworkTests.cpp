/*
 * Runs TCP connections and a listener over real loopback sockets, with handlers called from a
 * two-thread runtime. The fixture's listener wraps what it accepts in an End, and the tests create
 * client Ends. An End records states and bytes under its lock while the test thread polls those
 * records with eventually. TearDown cancels first, drains the queue and then releases the objects
 * in dependency order. The last test leaves the fixture out and reads socket options back from the
 * system.
 */
#include "Platform/network/AsioNetwork.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>

#include "Platform/network/AsioSockets.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

using Case = NWConnection::State::Case;
using TestSupport::eventually;

// One end of a real loopback connection, recording what happens to it.
struct End {
    std::shared_ptr<NWConnection> connection;
    std::mutex lock;
    std::vector<NWConnection::State> states;  // guarded by lock
    Bytes received;                           // guarded by lock
    bool complete = false;                    // guarded by lock
    std::optional<NWError> receiveError;      // guarded by lock

    void start(const std::shared_ptr<DispatchQueue>& queue) {
        // The handler keeps a bare pointer to this End, so the End must stay at one address and
        // outlive the connection's callbacks. It is installed before start so that the first state
        // is recorded too.
        connection->setStateUpdateHandler([this](const NWConnection::State& state) {
            std::lock_guard guard(lock);
            states.push_back(state);
        });
        connection->start(queue);
    }
    // Reads until the stream ends or fails: a callback that reports neither queues the next
    // receive. Going through the queue keeps the receive calls there and avoids nesting one
    // callback inside another.
    void keepReading(const std::shared_ptr<DispatchQueue>& queue) {
        queue->async([this, queue] {
            connection->receive(
                1, 65536,
                [this, queue](Bytes bytes, bool done, const std::optional<NWError>& error) {
                    std::lock_guard guard(lock);
                    received.insert(received.end(), bytes.begin(), bytes.end());
                    // Both fields are overwritten by each callback, so once reading stops they
                    // tell how it ended.
                    complete = done;
                    receiveError = error;
                    if (!done && !error) keepReading(queue);
                });
        });
    }
    // Empty until the first state report, which isIn treats as not being in the asked state.
    std::optional<NWConnection::State> lastState() {
        std::lock_guard guard(lock);
        if (states.empty()) return std::nullopt;
        return states.back();
    }
    bool isIn(Case kind) {
        const auto state = lastState();
        return state && state->kind == kind;
    }
    std::size_t receivedCount() {
        std::lock_guard guard(lock);
        return received.size();
    }
};

class AsioNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = network->makeListener(NWParameters{}).value();
        // Runs for an incoming connection, not on the test thread, hence the lock. The End is held
        // through a unique_ptr because its handler points to it and the vector may move its
        // elements as it grows.
        listener->setNewConnectionHandler([this](std::shared_ptr<NWConnection> connection) {
            std::lock_guard guard(acceptedLock);
            accepted.push_back(std::make_unique<End>());
            accepted.back()->connection = std::move(connection);
            accepted.back()->start(queue);
        });
        listener->start(queue);
    }
    // Sockets and queues go before their runtime, the recording ends after its threads.
    void TearDown() override {
        listener->cancel();
        for (auto& end : clients) end.connection->cancel();
        {
            std::lock_guard guard(acceptedLock);
            for (auto& end : accepted) end->connection->cancel();
        }
        // One round waits for a block placed after the work queued so far. The further rounds give
        // blocks queued by that work, such as a keepReading step, a chance to run before the
        // connections are released.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> drained;
            queue->async([&] { drained.set_value(); });
            drained.get_future().wait();
        }
        listener.reset();
        for (auto& end : clients) end.connection.reset();
        for (auto& end : accepted) end->connection.reset();
        queue.reset();
        network.reset();
        runtime.reset();
    }

    // Null until the accept handler has run, so callers poll for it. The pointer stays good after
    // the lock is released, because the End has its own allocation and nothing is removed from the
    // vector.
    End* acceptedEnd(std::size_t index) {
        std::lock_guard guard(acceptedLock);
        return index < accepted.size() ? accepted[index].get() : nullptr;
    }

    // Adding to the end of a deque leaves references to earlier elements valid, which the handlers
    // and the tests rely on.
    End& client() { return clients.emplace_back(); }

    // Ahead of the runtime: handlers still running on its threads may report to them.
    std::mutex acceptedLock;
    std::vector<std::unique_ptr<End>> accepted;  // guarded by acceptedLock
    std::deque<End> clients;
    // Set by send completions and read by the test thread; as a fixture member it also outlives a
    // test body that returns early.
    std::atomic<bool> sendFailed{false};
    std::shared_ptr<ThreadedRuntime> runtime = std::make_shared<ThreadedRuntime>(2);
    std::shared_ptr<AsioNetwork> network = std::make_shared<AsioNetwork>(runtime);
    std::shared_ptr<DispatchQueue> queue = runtime->makeQueue("test.asio");
    std::shared_ptr<NWListener> listener;
};

TEST_F(AsioNetworkTest, BytesFlowBothWaysAndCancelEndsTheOtherSidesStream) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        // Taken before connecting, so it is the slot the server end of this client will get: 0 for
        // IPv4, then 1 for IPv6.
        const auto index = accepted.size();
        End& client = this->client();
        client.connection =
            network->makeConnection(NWEndpoint::hostPort(host, *listener->port()), {});
        client.start(queue);
        ASSERT_TRUE(
            eventually([&] { return client.isIn(Case::ready) || client.isIn(Case::waiting); }));
        if (client.isIn(Case::waiting)) continue;  // no IPv6 loopback on this machine
        // The client can be ready before the listener's handler has run, so the server end needs a
        // wait of its own.
        ASSERT_TRUE(eventually(
            [&] { return acceptedEnd(index) && acceptedEnd(index)->isIn(Case::ready); }));
        auto& server = *acceptedEnd(index);
        const auto* remote = server.connection->endpoint().asHostPort();
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->host, host);

        server.keepReading(queue);
        client.keepReading(queue);
        // Larger than the 65536 given to receive, so the data arrives in several pieces and their
        // order is tested. The byte pattern repeats after 256 positions, so a lost byte shifts the
        // rest out of step.
        Bytes big(300'000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
        std::promise<std::optional<NWError>> sent;
        queue->async([&] {
            client.connection->send(big, [&](const auto& error) { sent.set_value(error); });
        });
        // Waiting here also keeps the promise alive until the completion, which refers to it, has
        // used it.
        EXPECT_EQ(sent.get_future().get(), std::nullopt);
        queue->async([&] { server.connection->send({1, 2, 3}, nullptr); });
        ASSERT_TRUE(eventually([&] { return server.receivedCount() == big.size(); }));
        ASSERT_TRUE(eventually([&] { return client.receivedCount() == 3; }));
        {
            std::lock_guard guard(server.lock);
            EXPECT_EQ(server.received, big);
        }

        client.connection->cancel();
        ASSERT_TRUE(eventually([&] { return client.isIn(Case::cancelled); }));
        // The server learns of the client's cancellation as the end of its stream.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(server.lock);
            return server.complete;
        }));
        // The pending receive completes after the state report, with "operation cancelled".
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(client.lock);
            return client.receiveError == NWError::posix(ECANCELED);
        }));
        std::promise<bool> hasPath;
        queue->async([&] { hasPath.set_value(client.connection->currentPath().has_value()); });
        EXPECT_FALSE(hasPath.get_future().get());
    }
}

TEST_F(AsioNetworkTest, NobodyListeningLeavesTheConnectionWaitingWithConnectionRefused) {
    // Read while the listener is still active, since the port is needed after it is cancelled.
    const auto port = *listener->port();
    listener->cancel();
    // Cancelling need not have closed the socket yet, so a plain socket probes the port until the
    // system refuses it. Without this the client might still connect.
    ASSERT_TRUE(eventually([&] {
        asio::io_context context;
        asio::ip::tcp::socket probe(context);
        std::error_code error;
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, error);
        return error.value() == ECONNREFUSED;
    }));
    End& client = this->client();
    client.connection = network->makeConnection(NWEndpoint::hostPort("127.0.0.1", port), {});
    client.start(queue);
    // A refused connection is reported as waiting, with the reason in the state, and not as
    // failed.
    ASSERT_TRUE(eventually([&] { return client.isIn(Case::waiting); }));
    EXPECT_EQ(client.lastState()->error, NWError::posix(ECONNREFUSED));
}

TEST_F(AsioNetworkTest, APeerThatNeverReadsCannotMakeUsQueueWithoutLimit) {
    End& client = this->client();
    client.connection =
        network->makeConnection(NWEndpoint::hostPort("127.0.0.1", *listener->port()), {});
    client.start(queue);
    ASSERT_TRUE(eventually([&] { return client.isIn(Case::ready); }));
    // The server end never reads; keep sending until the connection gives up.
    for (int round = 0; round < 400 && !sendFailed; ++round) {
        std::promise<void> queued;
        queue->async([&] {
            for (int i = 0; i < 16; ++i) {
                client.connection->send(Bytes(64 * 1024, 0x55), [&](const auto& error) {
                    if (error) sendFailed = true;
                });
            }
            queued.set_value();
        });
        // Waits for the sends to be handed over, not for their completion, which may not come
        // while the peer does not read.
        queued.get_future().wait();
    }
    ASSERT_TRUE(eventually([&] { return client.isIn(Case::failed); }));
    EXPECT_EQ(client.lastState()->error, NWError::posix(ENOBUFS));
}

TEST(AsioSockets, TheParametersReachTheSocket) {
    asio::io_context context;
    // Port 0 lets the system choose a free one. The connect below succeeds without an accept call,
    // because the system completes it in the listen backlog.
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    NWParameters parameters;
    parameters.noDelay = true;
    parameters.keepAlive = true;
    // Three different numbers, so that options applied in each other's place would show.
    parameters.keepAliveIdleSeconds = 5;
    parameters.keepAliveIntervalSeconds = 2;
    parameters.keepAliveCount = 3;
    AsioSockets::applyOptions(socket, parameters);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(socket.native_handle(), level, name, &value, &size);
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace Platform
