#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/foundation/Bytes.h"
#include "Platform/network/NWEndpoint.h"
#include "Platform/network/NWError.h"

namespace Platform {

// One TCP connection. Set the handlers, then `start` it on a queue: every handler and
// completion runs on that queue, and `send`, `receive` and `currentPath` are called on it.
// States go setup → preparing → ready, or to waiting / failed with an error, and end in
// cancelled after `cancel`. A failed connection stays failed until cancelled.
class NWConnection {
  public:
    struct State {
        enum class Case { setup, preparing, waiting, ready, failed, cancelled };
        Case kind = Case::setup;
        std::optional<NWError> error;  // waiting and failed

        friend bool operator==(const State&, const State&) = default;
    };

    using StateHandler = std::function<void(const State&)>;
    // Called once the bytes were handed to the network, or with the error that stopped them.
    using SendCompletion = std::function<void(const std::optional<NWError>&)>;
    // Bytes received (possibly none), whether the peer finished sending, and any error.
    using ReceiveCompletion =
        std::function<void(Bytes content, bool isComplete, const std::optional<NWError>& error)>;

    virtual ~NWConnection() = default;

    // Before `start`.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;

    // One complete send: the whole of `content`, in order after earlier sends. The connection
    // keeps the completion until it runs: a completion must not hold the connection strongly.
    virtual void send(Bytes content, SendCompletion completion) = 0;
    // Completes with at least `minimum` and at most `maximum` bytes, or fewer with the end of
    // the stream or an error.
    virtual void receive(std::size_t minimum, std::size_t maximum,
                         ReceiveCompletion completion) = 0;

    // Any thread; idempotent. Pending sends and receives complete with an error (ECANCELED).
    virtual void cancel() = 0;

    virtual std::optional<NWPath> currentPath() const = 0;
    // The remote endpoint the connection was made with or accepted from.
    virtual const NWEndpoint& endpoint() const = 0;
};

}  // namespace Platform
