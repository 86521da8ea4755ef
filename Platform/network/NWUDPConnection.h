#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/foundation/Bytes.h"
#include "Platform/network/NWConnection.h"
#include "Platform/network/NWEndpoint.h"
#include "Platform/network/NWError.h"

namespace Platform {

// A UDP flow to one host and port. Set the handler, then `start` it on a queue: every handler
// and completion runs on that queue, and `send` and `receiveMessage` are called on it. States
// are a TCP connection's: setup → preparing → ready, waiting / failed with an error, cancelled.
class NWUDPConnection {
  public:
    using State = NWConnection::State;
    using StateHandler = std::function<void(const State&)>;
    // Called once the datagram was handed to the network, or with the error that stopped it.
    using SendCompletion = std::function<void(const std::optional<NWError>&)>;
    // One whole datagram (possibly empty), or the error that stopped receiving.
    using ReceiveCompletion =
        std::function<void(Bytes datagram, const std::optional<NWError>& error)>;

    virtual ~NWUDPConnection() = default;

    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // One datagram. The completion is let go once it has run, so it may hold the connection.
    virtual void send(Bytes datagram, SendCompletion completion) = 0;
    // Completes with the next datagram; one receive may be outstanding at a time.
    virtual void receiveMessage(ReceiveCompletion completion) = 0;
    // Any thread; idempotent. A pending receive completes with an error (ECANCELED).
    virtual void cancel() = 0;
    virtual const NWEndpoint& endpoint() const = 0;
};

}  // namespace Platform
