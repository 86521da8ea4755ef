/*
 * Checks a lossy datagram link first as a bare random process, then underneath a flow and a
 * socket. The first three tests call route() on a channel directly: the size of the list it
 * returns is the number of copies that arrive and its entries are their delays, so nothing is sent
 * or waited for. The last test runs a network on a clock that the test itself moves forward, so
 * arrival can be pinned between two moments. Fixed seeds keep the statistical bounds from failing
 * at random.
 */
#include <gtest/gtest.h>

#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;

// The channel's statistics over many datagrams match what it was asked for, and a seed gives
// the same network every time.
TEST(UDPChannel, LossComesInBurstsOfTheAskedLengthAndSeedsRepeat) {
    struct Case {
        double loss, burst, duplicate;
    } cases[] = {{0.01, 1, 0}, {0.05, 1, 0.02}, {0.05, 4, 0}, {0.2, 3, 0.05}};
    for (const auto& c : cases) {
        UDPChannel channel;
        channel.configure(
            {.loss = c.loss, .meanBurst = c.burst, .duplicate = c.duplicate, .seed = 42});
        std::vector<std::size_t> copies;
        std::int64_t bursts = 0;
        bool lost = false;
        for (int i = 0; i < 200000; ++i) {
            copies.push_back(channel.route().size());
            // A burst is counted at its first loss only: sizes 1 0 0 1 0 are three losses in two
            // bursts, a mean length of 1.5.
            if (copies.back() == 0 && !lost) ++bursts;
            lost = copies.back() == 0;
        }
        const auto& counts = channel.counts();
        const double lossRate = static_cast<double>(counts.dropped) / 200000;
        // The tolerance scales with the rate: a loss of 0.05 may come out between 0.048 and 0.052.
        EXPECT_NEAR(lossRate, c.loss, c.loss * 0.04) << c.loss;
        EXPECT_NEAR(static_cast<double>(counts.dropped) / static_cast<double>(bursts), c.burst,
                    c.burst * 0.1)
            << c.loss;
        // Only a datagram that was not lost can be duplicated, so the last case expects 0.05 * 0.8
        // = 0.04.
        EXPECT_NEAR(static_cast<double>(counts.duplicated) / 200000, c.duplicate * (1 - c.loss),
                    0.005);

        UDPChannel again;
        again.configure(
            {.loss = c.loss, .meanBurst = c.burst, .duplicate = c.duplicate, .seed = 42});
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(again.route().size(), copies[static_cast<std::size_t>(i)]);
    }
}

TEST(UDPChannel, DelaysAndHoldsBack) {
    UDPChannel channel;
    channel.configure(
        {.reorder = 0.5, .delay = 2ms, .jitter = 1ms, .reorderDelay = 10ms, .seed = 3});
    int heldBack = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto delays = channel.route();
        ASSERT_EQ(delays.size(), 1u);
        ASSERT_GE(delays[0], 2ms);
        // The longest delay stays below 2 + 1 + 10 = 13 ms.
        ASSERT_LT(delays[0], 13ms);
        if (delays[0] >= 12ms) ++heldBack;
    }
    // One-sided, because a datagram held back for less than the full time lands below 12 ms: the
    // channel counts it, this loop does not.
    EXPECT_LE(static_cast<std::uint64_t>(heldBack), channel.counts().reordered);
    EXPECT_NEAR(static_cast<double>(channel.counts().reordered), 500, 60);
}

TEST(UDPChannel, SpikesHoldSomeDatagramsBackFarBeyondTheJitter) {
    UDPChannel channel;
    channel.configure({.delay = 2ms, .jitter = 1ms, .spike = 0.02, .spikeDelay = 50ms, .seed = 5});
    int spiked = 0;
    for (int i = 0; i < 10000; ++i) {
        const auto delay = channel.route().at(0);
        // Without a spike the delay lies in 2 to 3 ms, with one in 52 to 53 ms. Nothing may fall
        // between, so the count below can be compared exactly.
        ASSERT_TRUE(delay < 3ms || (delay >= 52ms && delay < 53ms)) << delay.count();
        if (delay >= 52ms) ++spiked;
    }
    EXPECT_EQ(static_cast<std::uint64_t>(spiked), channel.counts().spiked);
    EXPECT_NEAR(spiked, 200, 45);
}

// A flow on virtual time: datagrams arrive whole, after the network's delay, and the socket
// answers the flow by the endpoint it heard it from.
TEST(SimulatedUDP, AFlowAndASocketTalkThroughTheImpairment) {
    auto runtime = std::make_shared<SimulatedRuntime>();
    auto network = std::make_shared<SimulatedNetwork>();
    auto queue = runtime->makeQueue("test");
    auto socket = network->bindUDP(9000);
    std::vector<std::pair<Bytes, NWEndpoint>> heard;
    socket->start(queue, [&](Bytes datagram, const NWEndpoint& from) {
        heard.emplace_back(std::move(datagram), from);
    });
    network->setImpairment(SimulatedNetwork::UDPDirection::toClient, {.delay = 10ms});

    auto flow = network->makeUDPConnection(NWEndpoint::hostPort("192.0.2.1", 9000));
    std::vector<NWUDPConnection::State::Case> states;
    flow->setStateUpdateHandler(
        [&](const NWUDPConnection::State& state) { states.push_back(state.kind); });
    std::vector<Bytes> received;
    // Each receiveMessage call takes one datagram, so the callback asks again until an error ends
    // the chain. It refers to this local function, which must outlive the callbacks.
    std::function<void()> receive = [&] {
        flow->receiveMessage([&](Bytes datagram, const std::optional<NWError>& error) {
            if (error) return;
            received.push_back(std::move(datagram));
            receive();
        });
    };
    flow->start(queue);
    receive();
    runtime->runUntilIdle();
    EXPECT_EQ(states, (std::vector{NWUDPConnection::State::Case::preparing,
                                   NWUDPConnection::State::Case::ready}));
    flow->send(Bytes{1, 2}, nullptr);
    runtime->runUntilIdle();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, (Bytes{1, 2}));

    socket->sendTo(heard[0].second, Bytes{3});
    // 9 ms is still short of the 10 ms delay, and the next 2 ms pass it.
    runtime->advance(0.009);
    EXPECT_TRUE(received.empty());
    runtime->advance(0.002);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (Bytes{3}));
    EXPECT_EQ(network->udpCounts(SimulatedNetwork::UDPDirection::toClient).sent, 1u);
}

}  // namespace
}  // namespace Platform
