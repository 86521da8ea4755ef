/*
 * Checks SimulatedNetwork on a simulated runtime, where a test queues work and then calls
 * runUntilIdle to carry it out. Everything happens on the test's own thread, so recorded states
 * need no locks and no time limits. The fixture connects a client to a listener before each test,
 * which then sends, stalls, cancels or resets either end and looks at what both recorded. A
 * separate test pins the texts made from network errors and endpoints.
 */
#include "Platform/network/SimulatedNetwork.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/dispatch/SimulatedRuntime.h"

namespace Platform {
namespace {

using Case = NWConnection::State::Case;

struct Received {
    Bytes bytes;
    bool complete = false;
    std::optional<NWError> error;
};

class SimulatedNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = network->makeListener(NWParameters{}).value();
        listener->setNewConnectionHandler([this](std::shared_ptr<NWConnection> connection) {
            // The listener hands out the general connection type, while the tests also need stall
            // and reset, which they call on SimulatedConnection.
            server = std::dynamic_pointer_cast<SimulatedConnection>(connection);
            server->setStateUpdateHandler(
                [this](const auto& state) { serverStates.push_back(state); });
            server->start(queue);
        });
        listener->start(queue);
        client = network->connection(listener->port().value());
        client->setStateUpdateHandler([this](const auto& state) { clientStates.push_back(state); });
        client->start(queue);
        // Runs the connection attempt, the accept handler and both state changes, so each test
        // begins with two connected ends.
        runtime->runUntilIdle();
        ASSERT_NE(server, nullptr);
    }

    // Asks for data and runs the queue dry. If the handler has not been called by then, the result
    // carries the error "still pending", which lets a test assert that nothing arrived.
    Received receive(NWConnection& end, std::size_t minimum = 1, std::size_t maximum = 65536) {
        std::optional<Received> got;
        end.receive(minimum, maximum,
                    [&](Bytes bytes, bool complete, const std::optional<NWError>& e) {
                        got = Received{std::move(bytes), complete, e};
                    });
        runtime->runUntilIdle();
        return got.value_or(Received{{}, false, NWError::other("still pending")});
    }

    std::shared_ptr<SimulatedRuntime> runtime = std::make_shared<SimulatedRuntime>();
    std::shared_ptr<SimulatedNetwork> network = std::make_shared<SimulatedNetwork>();
    std::shared_ptr<DispatchQueue> queue = runtime->makeQueue("test.net");
    std::shared_ptr<NWListener> listener;
    std::shared_ptr<SimulatedConnection> client;
    std::shared_ptr<SimulatedConnection> server;
    std::vector<NWConnection::State> clientStates, serverStates;
};

TEST_F(SimulatedNetworkTest, BothEndsBecomeReadyWithEachOthersEndpoints) {
    EXPECT_EQ(clientStates.back().kind, Case::ready);
    EXPECT_EQ(serverStates.back().kind, Case::ready);
    const auto clientPath = client->currentPath().value();
    const auto serverPath = server->currentPath().value();
    // The endpoints mirror each other: the client's remote is the server's local and the other way
    // round. An accepted connection's endpoint is its peer.
    EXPECT_EQ(clientPath.remoteEndpoint, serverPath.localEndpoint);
    EXPECT_EQ(serverPath.remoteEndpoint, clientPath.localEndpoint);
    EXPECT_EQ(server->endpoint(), serverPath.remoteEndpoint);
}

TEST_F(SimulatedNetworkTest, EachSendArrivesAsItsOwnSegmentCutToTheMaximum) {
    client->send({1, 2, 3}, nullptr);
    client->send({4, 5}, nullptr);
    // A maximum of 2 cuts the first segment into {1, 2} and leaves {3}. The next receive returns
    // {3} alone although {4, 5} is waiting and would fit, because segments are not joined.
    EXPECT_EQ(receive(*server, 1, 2).bytes, (Bytes{1, 2}));
    EXPECT_EQ(receive(*server).bytes, (Bytes{3}));
    EXPECT_EQ(receive(*server).bytes, (Bytes{4, 5}));
    const auto waiting = receive(*server);
    EXPECT_TRUE(waiting.error.has_value());  // nothing more yet: still pending
}

TEST_F(SimulatedNetworkTest, AStalledEndHoldsBytesUntilResumed) {
    server->stall();
    client->send({9}, nullptr);
    std::optional<Bytes> got;
    server->receive(1, 10, [&](Bytes bytes, bool, const auto&) { got = bytes; });
    runtime->runUntilIdle();
    // One byte would satisfy the minimum, so only the stall is holding the receive back. After
    // resume the same pending receive completes, with no second call.
    EXPECT_FALSE(got.has_value());
    server->resume();
    runtime->runUntilIdle();
    EXPECT_EQ(got, (Bytes{9}));
}

TEST_F(SimulatedNetworkTest, CancelEndsTheOtherSidesStreamAndFailsLaterSends) {
    client->send({7}, nullptr);
    client->cancel();
    runtime->runUntilIdle();
    EXPECT_EQ(clientStates.back().kind, Case::cancelled);
    const auto first = receive(*server);
    // Bytes sent before the cancel still arrive, and the end of the stream comes with them in the
    // same receive.
    EXPECT_EQ(first.bytes, (Bytes{7}));
    EXPECT_TRUE(first.complete);

    std::optional<NWError> sendError;
    client->send({1}, [&](const auto& e) { sendError = e; });
    runtime->runUntilIdle();
    EXPECT_EQ(sendError, NWError::posix(ECANCELED));
}

TEST_F(SimulatedNetworkTest, AResetFailsBothEnds) {
    std::optional<NWError> pending;
    // Left pending on purpose, to show that a reset on the server's side also completes a receive
    // already waiting at the client.
    client->receive(1, 10, [&](Bytes, bool, const auto& e) { pending = e; });
    server->reset();
    runtime->runUntilIdle();
    EXPECT_EQ(pending, NWError::posix(ECONNRESET));
    EXPECT_EQ(clientStates.back(), (NWConnection::State{Case::failed, NWError::posix(ECONNRESET)}));
    EXPECT_EQ(serverStates.back(), (NWConnection::State{Case::failed, NWError::posix(ECONNRESET)}));
}

TEST_F(SimulatedNetworkTest, NothingListeningMeansWaitingWithConnectionRefused) {
    listener->cancel();
    runtime->runUntilIdle();
    // The port is still available after the cancel, so the new connection goes to one that was in
    // use a moment ago. A refusal makes it wait instead of failing.
    auto late = network->connection(listener->port().value());
    std::vector<NWConnection::State> states;
    late->setStateUpdateHandler([&](const auto& state) { states.push_back(state); });
    late->start(queue);
    runtime->runUntilIdle();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (NWConnection::State{Case::waiting, NWError::posix(ECONNREFUSED)}));
}

TEST_F(SimulatedNetworkTest, ListenerCreationCanBeMadeToFail) {
    // The injected failure is used up by one call: the next makeListener succeeds. The last one is
    // refused because the fixture's listener still holds the requested port.
    network->failNextListener(NWError::posix(EMFILE));
    EXPECT_EQ(network->makeListener(NWParameters{}).error(), NWError::posix(EMFILE));
    EXPECT_TRUE(network->makeListener(NWParameters{}).has_value());
    EXPECT_EQ(network->makeListener(NWParameters{}, listener->port().value()).error(),
              NWError::posix(EADDRINUSE));
}

TEST(NWError, TextsNameTheDomainAndCode) {
    EXPECT_EQ(NWError::dns(-65570).localizedDescription(), "DNS -65570");
    EXPECT_EQ(NWError::tls(-9806).localizedDescription(), "TLS -9806");
    // Only POSIX errors have system wording here; DNS and TLS errors show their domain and number
    // in both kinds of text.
    EXPECT_EQ(NWError::posix(ECONNREFUSED).localizedDescription(), "Connection refused");
    EXPECT_EQ(NWError::other("odd").localizedDescription(), "odd");
    EXPECT_EQ(NWError::posix(ECONNREFUSED).description(), "POSIX " + std::to_string(ECONNREFUSED));
    // What a closing connection or a failing listener reports: the code, never strerror's text.
    EXPECT_EQ(describeNetworkError(NWError::posix(ECONNRESET)),
              "POSIX " + std::to_string(ECONNRESET));
    EXPECT_EQ(describeNetworkError(NWError::dns(-65570)), "DNS -65570");
    EXPECT_EQ(describeNetworkError(NWError::tls(-9806)), "TLS -9806");
    EXPECT_EQ(describeNetworkError(NWError::other("odd")), "odd");
    // For people: the words first, the code after.
    const std::pair<std::string, std::string> explained[] = {
        {"POSIX " + std::to_string(ECONNREFUSED), "connection refused (POSIX 111)"},
        {"POSIX " + std::to_string(ECONNRESET), "connection reset by the plug-in (POSIX 104)"},
        {"POSIX " + std::to_string(EACCES), "permission denied (POSIX 13)"},
        {"DNS -65563", "the Avahi daemon is not running (DNS -65563)"},
        {"DNS -65570", "local network access is not allowed (DNS -65570)"},
        {"DNS -1", "DNS -1"},
        {"POSIX 12x", "POSIX 12x"},
        {"odd", "odd"},
    };
    // A known code gets words, with the given peer name filled in where the text mentions the
    // peer. An unlisted code (DNS -1), a malformed number (POSIX 12x) and free text come back
    // unchanged. The numbers 111, 104 and 13 are Linux errno values.
    for (const auto& [described, words] : explained)
        EXPECT_EQ(explainNetworkError(described, "the plug-in"), words);
    // An IPv6 address gets brackets, since its own colons would otherwise run into the one before
    // the port.
    EXPECT_EQ(NWEndpoint::hostPort("::1", 80).description(), "[::1]:80");
    EXPECT_EQ(NWEndpoint::hostPort("10.0.0.1", 80).description(), "10.0.0.1:80");
}

}  // namespace
}  // namespace Platform
