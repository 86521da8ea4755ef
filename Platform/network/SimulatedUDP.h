#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "Platform/network/NWUDPConnection.h"

namespace Platform {

class SimulatedNetwork;

// What the simulated network does to datagrams in one direction, from a seed: bursts of loss
// (a two-state model: `loss` of all datagrams on average, in bursts of `meanBurst`), duplicates,
// a delay with jitter, and datagrams held back a little longer so later ones pass them.
struct UDPImpairment {
    double loss = 0;       // 0…1
    double meanBurst = 1;  // datagrams per loss burst, on average
    double duplicate = 0;  // 0…1
    double reorder = 0;    // 0…1: held back by `reorderDelay` beyond the rest
    std::chrono::nanoseconds delay{0};
    std::chrono::nanoseconds jitter{0};  // added uniformly in [0, jitter)
    std::chrono::nanoseconds reorderDelay{std::chrono::milliseconds(3)};
    double spike = 0;  // 0…1: held back by `spikeDelay` more, as a radio that stalls
    std::chrono::nanoseconds spikeDelay{std::chrono::milliseconds(40)};
    std::uint64_t seed = 1;
};

// What happened to the datagrams of one direction.
struct UDPCounts {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t spiked = 0;
    friend bool operator==(const UDPCounts&, const UDPCounts&) = default;
};

// One direction's impairment with its own random sequence.
class UDPChannel {
  public:
    void configure(const UDPImpairment& impairment);
    // The delays after which copies of one datagram arrive: none when lost.
    std::vector<std::chrono::nanoseconds> route();
    const UDPCounts& counts() const { return counts_; }

  private:
    UDPImpairment impairment_;
    std::mt19937_64 random_{1};
    bool inBurst_ = false;
    UDPCounts counts_;
};

// The far end of simulated UDP flows: a socket bound to a port that hears every flow to it and
// answers each by its endpoint, as the plug-in's sender does.
class SimulatedUDPSocket : public std::enable_shared_from_this<SimulatedUDPSocket> {
  public:
    using Handler = std::function<void(Bytes datagram, const NWEndpoint& from)>;
    SimulatedUDPSocket(std::weak_ptr<SimulatedNetwork> network, std::uint16_t port)
        : network_(std::move(network)), port_(port) {}
    // Datagrams arrive on `queue`.
    void start(std::shared_ptr<DispatchQueue> queue, Handler handler);
    void sendTo(const NWEndpoint& to, Bytes datagram);
    void close();
    std::uint16_t port() const { return port_; }

  private:
    friend class SimulatedNetwork;
    std::weak_ptr<SimulatedNetwork> network_;
    std::uint16_t port_;
    std::shared_ptr<DispatchQueue> queue_;
    Handler handler_;
    bool closed_ = false;
};

// A client's UDP flow on the simulated network: ready once started, datagrams to its socket
// go through the network's impairment. Test controls fail or hold it as the system would.
class SimulatedUDPConnection final : public NWUDPConnection,
                                     public std::enable_shared_from_this<SimulatedUDPConnection> {
  public:
    SimulatedUDPConnection(std::weak_ptr<SimulatedNetwork> network, NWEndpoint remote,
                           NWEndpoint local)
        : network_(std::move(network)), remote_(std::move(remote)), local_(std::move(local)) {}

    void setStateUpdateHandler(StateHandler handler) override { handler_ = std::move(handler); }
    void start(std::shared_ptr<DispatchQueue> queue) override;
    void send(Bytes datagram, SendCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;
    void cancel() override;
    const NWEndpoint& endpoint() const override { return remote_; }

    // Test controls.
    void fail(NWError error);
    void wait(NWError error);
    // Started connections stay preparing until `becomeReady`.
    void holdPreparing() { holdPreparing_ = true; }
    void becomeReady();
    const NWEndpoint& local() const { return local_; }
    State state() const { return state_; }
    bool isCancelled() const { return cancelled_; }
    // Every datagram sent, in order, whatever the network did with it.
    const std::vector<Bytes>& sent() const { return sent_; }

  private:
    friend class SimulatedNetwork;
    void report(State state);
    void arrive(Bytes datagram);
    void deliver();

    std::weak_ptr<SimulatedNetwork> network_;
    NWEndpoint remote_;
    NWEndpoint local_;
    std::shared_ptr<DispatchQueue> queue_;
    StateHandler handler_;
    State state_;
    std::deque<Bytes> inbound_;
    std::optional<ReceiveCompletion> pending_;
    std::optional<NWError> failure_;
    std::vector<Bytes> sent_;
    bool ready_ = false;
    bool holdPreparing_ = false;
    bool cancelled_ = false;
};

}  // namespace Platform
