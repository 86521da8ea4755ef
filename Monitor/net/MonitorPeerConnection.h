#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Monitor/audio/DatagramCipher.h"
#include "Monitor/control/ControlFramer.h"
#include "Monitor/control/ControlMessage.h"
#include "Monitor/net/PeerConnectionTypes.h"
#include "Monitor/pairing/PairingCoordinator.h"
#include "Monitor/pairing/PairingHandshake.h"
#include "Monitor/pairing/PairingTrustStore.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/dispatch/DispatchTimer.h"
#include "Platform/foundation/UUID.h"
#include "Platform/network/NWConnection.h"

namespace Monitor {

// One TCP control connection from start to close, for either end.
//
// It frames and reads control messages, runs the pairing state machine, keeps the link alive
// (the guest pings, the host answers), measures the round trip, and ends the connection when
// pairing takes too long or a trusted peer falls silent. Everything it owns lives on `queue`:
// public operations hop onto it, the socket's handlers, timers and the event callback run on
// it, and all of them hold the connection weakly. Every close names its `CloseReason` and is
// final: later socket reports, bytes, ticks and requests are ignored.
class MonitorPeerConnection : public std::enable_shared_from_this<MonitorPeerConnection> {
  public:
    using Role = PairingCoordinator::Role;

    using Timing = PeerConnectionTiming;
    using CloseReason = PeerCloseReason;
    using Status = PeerStatus;
    using Info = PeerInfo;
    using Event = PeerEvent;

    using EventHandler = std::function<void(MonitorPeerConnection&, const Event&)>;

    static constexpr std::size_t receiveMaximum = 65536;
    // How long a closing connection waits for its "bye" to leave: a peer that stopped reading
    // cannot keep the socket.
    static constexpr double byeDeadline = 3.0;

    // Must be owned by a `std::shared_ptr`. Starts nothing.
    MonitorPeerConnection(std::shared_ptr<Platform::NWConnection> connection, Role role,
                          PairingHandshake handshake, std::shared_ptr<PairingTrustStore> trustStore,
                          std::shared_ptr<Platform::DispatchQueue> queue, Timing timing,
                          EventHandler onEvent, PairingCoordinator::Options pairing = {});
    // Cancels the socket if the connection never closed.
    ~MonitorPeerConnection();
    MonitorPeerConnection(const MonitorPeerConnection&) = delete;
    MonitorPeerConnection& operator=(const MonitorPeerConnection&) = delete;

    // Installs the socket's state handler and starts it on `queue`.
    void start();
    // Any thread. The local user's answer to the code (host role).
    void confirm(bool accepted);
    // Any thread. Sent only while open and trusted; dropped otherwise.
    void send(ControlMessage message);
    // Any thread. Closes with `cancelled`, saying "bye" when the socket is ready.
    void cancel();

    // On `queue` only. Version 1's session key; absent in version 2.
    std::optional<Platform::SymmetricKey> sessionKey() const;
    // On `queue` only. The datagram keys of either version, once trusted.
    std::optional<DatagramKeys> datagramKeys() const;
    const Info& info() const;

    const Platform::NWEndpoint& endpoint() const { return connection_->endpoint(); }
    const Platform::UUID& id() const { return id_; }
    Role role() const { return role_; }
    const std::shared_ptr<Platform::DispatchQueue>& queue() const { return queue_; }
    const Timing& timing() const { return timing_; }

  private:
    void handleState(const Platform::NWConnection::State& state);
    void becameReady();
    void receiveNext();
    void received(Platform::Bytes content, bool isComplete,
                  const std::optional<Platform::NWError>& error);
    void handle(const ControlMessage& message);
    void applyCoordinatorState();
    void startRecords();
    void startHeartbeat();
    void heartbeatTick();
    void pairingTimerFired();
    void transmit(const ControlMessage& message);
    void close(CloseReason reason, bool notifyPeer);
    void setStatus(Status status);
    void emitChanged();
    bool isClosed() const { return info_.status.is<Status::Closed>(); }

    const Platform::UUID id_;
    const Role role_;
    const std::shared_ptr<Platform::NWConnection> connection_;
    const std::shared_ptr<Platform::DispatchQueue> queue_;
    const Timing timing_;
    EventHandler onEvent_;

    // On `queue_`.
    PairingCoordinator coordinator_;
    ControlFramer framer_;
    std::optional<RecordSealer> sealer_;  // version 2, from trust on
    Info info_;
    bool isReady_ = false;
    bool started_ = false;
    std::shared_ptr<Platform::DispatchWorkItem> pairingTimer_;
    std::shared_ptr<Platform::DispatchWorkItem> exchangeTimer_;
    std::unique_ptr<Platform::DispatchTimer> heartbeat_;
    int heartbeatCounter_ = 0;
    Platform::DispatchTime lastReceived_;
};

}  // namespace Monitor
