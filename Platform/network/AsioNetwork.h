#pragma once

#include <memory>

#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/Network.h"

namespace Platform {

// Real TCP sockets on a `ThreadedRuntime`: listeners are dual-stack where IPv6 exists, every
// completion runs on the strand of the queue a connection or listener was started on (which
// must belong to the same runtime). Linux never reports a local-network-denied path.
// Publishing a listener's DNS-SD service needs the DNS-SD backend; until it is wired here a
// listener takes its service and never reports a registration.
class AsioNetwork final : public Network {
  public:
    explicit AsioNetwork(std::shared_ptr<ThreadedRuntime> runtime);

    tl::expected<std::shared_ptr<NWListener>, NWError> makeListener(
        const NWParameters& parameters, std::uint16_t port = 0) override;
    std::shared_ptr<NWConnection> makeConnection(const NWEndpoint& to,
                                                 const NWParameters& parameters) override;

    // A peer that stops reading cannot make us hold more than this many unsent bytes: past it
    // the connection fails with ENOBUFS.
    static constexpr std::size_t maxQueuedSendBytes = 8u << 20;

  private:
    std::shared_ptr<ThreadedRuntime> runtime_;
};

}  // namespace Platform
