#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/network/Network.h"
#include "Platform/network/SimulatedBrowser.h"
#include "Platform/network/SimulatedUDP.h"

namespace Platform {

class SimulatedNetwork;

// One end of an in-memory TCP connection. Every handler and completion is submitted to the
// end's queue, never called inline, as real sockets would. Each `send` arrives at the other end
// as one segment and a receive returns bytes of one segment at most, so a test chooses the
// split points by how it sends. The test-only controls act as the network or the system would.
class SimulatedConnection final : public NWConnection,
                                  public std::enable_shared_from_this<SimulatedConnection> {
  public:
    // An outgoing end comes from `sourceHost` (the network's client host when empty).
    SimulatedConnection(std::weak_ptr<SimulatedNetwork> network, NWEndpoint remote,
                        std::optional<std::uint16_t> targetPort, std::string sourceHost = {});
    // A socket that goes away closes: the other end reads the end of the stream.
    ~SimulatedConnection() override;

    void setStateUpdateHandler(StateHandler handler) override;
    void start(std::shared_ptr<DispatchQueue> queue) override;
    void send(Bytes content, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void cancel() override;
    std::optional<NWPath> currentPath() const override;
    const NWEndpoint& endpoint() const override { return remote_; }

    // Test controls.
    // Holds what the other end sends in transit until `resume`.
    void stall();
    void resume();
    // The connection is reset: both ends fail with ECONNRESET.
    void reset();
    // This end fails with `error`.
    void fail(NWError error);
    // This end waits with `error`; the path says whether local network access was denied.
    void wait(NWError error, bool localNetworkDenied = false);
    // Every later send on this end completes with `error` and carries nothing, while the
    // connection still reports ready, as a socket whose write fails (EPIPE) does.
    void failSends(NWError error) { sendFailure_ = std::move(error); }
    // The other end stopped reading and the buffers are full: later sends on this end carry
    // nothing and complete only when this end is cancelled.
    void holdSends() { sendsHeld_ = true; }
    // The other end shuts its sending side: this end reads the end of the stream.
    void finishFromPeer();
    // No path at all once ready, as a system without routing information would report.
    void dropPath() { pathDropped_ = true; }
    // An accepted end held in preparing (see `SimulatedNetwork::holdAcceptedConnections`)
    // becomes ready.
    void becomeReady();

    std::shared_ptr<SimulatedConnection> peer() const { return peer_.lock(); }
    State state() const { return state_; }
    bool isCancelled() const { return cancelled_; }
    std::size_t bytesSent() const { return bytesSent_; }

  private:
    friend class SimulatedNetwork;
    friend class SimulatedListener;

    void report(State state);
    void arrive(Bytes segment);
    void arriveEndOfStream();
    void deliver();
    void finishWith(const NWError& error);
    void link(const std::shared_ptr<SimulatedConnection>& other, const NWEndpoint& local);

    std::weak_ptr<SimulatedNetwork> network_;
    NWEndpoint remote_;
    std::optional<NWEndpoint> local_;
    std::optional<std::uint16_t> targetPort_;  // outgoing ends
    std::string sourceHost_;                   // outgoing ends
    std::weak_ptr<SimulatedConnection> peer_;
    std::shared_ptr<DispatchQueue> queue_;
    StateHandler stateHandler_;
    State state_;
    std::deque<Bytes> inbound_;
    std::deque<Bytes> inTransit_;
    bool endOfStream_ = false;
    bool stalled_ = false;
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    std::optional<PendingReceive> pendingReceive_;
    std::optional<NWError> failure_;
    std::optional<NWError> sendFailure_;
    bool sendsHeld_ = false;
    std::vector<SendCompletion> heldSends_;
    // A send in progress keeps its socket, as a real one does, until it completes.
    std::shared_ptr<SimulatedConnection> heldBySend_;
    bool localNetworkDenied_ = false;
    bool pathDropped_ = false;
    bool cancelled_ = false;
    bool ready_ = false;
    bool holdReady_ = false;
    std::size_t bytesSent_ = 0;
};

// A listener of the simulated network, reachable at its port by simulated connections.
class SimulatedListener final : public NWListener,
                                public std::enable_shared_from_this<SimulatedListener> {
  public:
    SimulatedListener(std::weak_ptr<SimulatedNetwork> network, NWParameters parameters,
                      std::uint16_t port);

    void setStateUpdateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void setService(std::optional<Service> service) override;
    void setServiceRegistrationUpdateHandler(RegistrationHandler handler) override;
    void start(std::shared_ptr<DispatchQueue> queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

    // Test controls: what the system would report.
    void reportWaiting(NWError error);
    void reportFailed(NWError error);
    void reportRegistration(RegistrationChange change);

    const std::optional<Service>& service() const { return service_; }
    const NWParameters& parameters() const { return parameters_; }
    State state() const { return state_; }
    bool isCancelled() const { return cancelled_; }
    bool isAccepting() const { return ready_ && !cancelled_ && !failed_; }

  private:
    friend class SimulatedConnection;
    friend class SimulatedNetwork;
    void report(State state);
    void accept(std::shared_ptr<SimulatedConnection> connection);

    std::weak_ptr<SimulatedNetwork> network_;
    NWParameters parameters_;
    std::uint16_t port_;
    std::shared_ptr<DispatchQueue> queue_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    std::optional<Service> service_;
    RegistrationHandler registrationHandler_;
    State state_;
    bool reportsPort_ = true;
    bool ready_ = false;
    bool failed_ = false;
    bool cancelled_ = false;
};

// In-memory TCP on a simulated runtime's queues, steered by the test: connect clients to
// listeners by port, split, stall, reset or fail either end, fail listeners or their creation.
class SimulatedNetwork final : public Network,
                               public std::enable_shared_from_this<SimulatedNetwork> {
  public:
    tl::expected<std::shared_ptr<NWListener>, NWError> makeListener(
        const NWParameters& parameters, std::uint16_t port = 0) override;
    std::shared_ptr<NWConnection> makeConnection(const NWEndpoint& to,
                                                 const NWParameters& parameters) override;
    std::shared_ptr<NWUDPConnection> makeUDPConnection(const NWEndpoint& to) override;
    std::shared_ptr<NWBrowser> makeBrowser(const NWBrowser::Descriptor& descriptor) override;

    // Test controls.
    // UDP: a socket at `port` that hears the flows to it; what happens on the way each way.
    enum class UDPDirection { toSocket, toClient };
    std::shared_ptr<SimulatedUDPSocket> bindUDP(std::uint16_t port);
    void setImpairment(UDPDirection direction, const UDPImpairment& impairment);
    const UDPCounts& udpCounts(UDPDirection direction) const;
    std::shared_ptr<SimulatedUDPConnection> latestUDPConnection() const {
        return latestUDP_.lock();
    }
    // DNS-SD: the most recently made browser still alive.
    std::shared_ptr<SimulatedBrowser> latestBrowser() const { return latestBrowser_.lock(); }
    std::size_t browsersMade() const { return browsersMade_; }
    // The next `makeListener` fails with `error`.
    void failNextListener(NWError error) { nextListenerFailure_ = std::move(error); }
    std::shared_ptr<SimulatedListener> listener(std::uint16_t port) const;
    // The most recently made listener still alive.
    std::shared_ptr<SimulatedListener> latestListener() const;
    // A client end towards `port`, unstarted, from `fromHost` (the client host when empty).
    std::shared_ptr<SimulatedConnection> connection(std::uint16_t port, std::string fromHost = {});
    // The address clients come from as listeners see them; 192.0.2.1 unless set. Tests whose
    // phones also use real loopback UDP set "127.0.0.1".
    void setClientHost(std::string host) { clientHost_ = std::move(host); }
    const std::string& clientHost() const { return clientHost_; }
    std::size_t listenersMade() const { return listenersMade_; }
    // Whether connections accepted from now on stay preparing until `becomeReady`; letting go
    // makes those held so far ready.
    void holdAcceptedConnections(bool hold);
    // Whether listeners made from now on tell their port once ready.
    void setListenersReportPorts(bool reports) { listenersReportPorts_ = reports; }

  private:
    friend class SimulatedConnection;
    friend class SimulatedListener;
    friend class SimulatedUDPConnection;
    friend class SimulatedUDPSocket;
    void routeToSocket(const SimulatedUDPConnection& from, Bytes datagram);
    void routeToClient(const NWEndpoint& to, Bytes datagram);

    std::map<std::uint16_t, std::weak_ptr<SimulatedUDPSocket>> udpSockets_;
    std::map<std::uint16_t, std::weak_ptr<SimulatedUDPConnection>> udpClients_;
    std::weak_ptr<SimulatedUDPConnection> latestUDP_;
    UDPChannel toSocket_, toClient_;
    std::weak_ptr<SimulatedBrowser> latestBrowser_;
    std::size_t browsersMade_ = 0;
    std::map<std::uint16_t, std::weak_ptr<SimulatedListener>> listeners_;
    std::weak_ptr<SimulatedListener> latest_;
    std::optional<NWError> nextListenerFailure_;
    std::string clientHost_ = "192.0.2.1";  // a documentation address: never a real one
    std::uint16_t nextPort_ = 49152;
    std::uint16_t nextClientPort_ = 60000;
    std::size_t listenersMade_ = 0;
    bool listenersReportPorts_ = true;
    bool holdAccepted_ = false;
    std::vector<std::weak_ptr<SimulatedConnection>> held_;
};

}  // namespace Platform
