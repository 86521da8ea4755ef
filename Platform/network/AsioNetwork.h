#pragma once

#include <memory>

#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/DNSSD.h"
#include "Platform/network/Network.h"

namespace Platform {

// Real TCP sockets on a `ThreadedRuntime`: listeners are dual-stack where IPv6 exists, every
// completion runs on the strand of the queue a connection or listener was started on (which
// must belong to the same runtime). Linux never reports a local-network-denied path.
// DNS-SD (browsing, publishing a listener's service, connecting to a named service) goes
// through `dnssd`; a listener whose service cannot be published waits with the DNS-SD error
// while it keeps accepting. Without a backend a listener takes its service and never reports a
// registration, and browsers and connections to named services fail with DNS −65563 (no
// daemon). Host names are looked up with the system's resolver.
class AsioNetwork final : public Network {
  public:
    explicit AsioNetwork(std::shared_ptr<ThreadedRuntime> runtime,
                         std::shared_ptr<DNSSD> dnssd = nullptr);

    tl::expected<std::shared_ptr<NWListener>, NWError> makeListener(
        const NWParameters& parameters, std::uint16_t port = 0) override;
    std::shared_ptr<NWConnection> makeConnection(const NWEndpoint& to,
                                                 const NWParameters& parameters) override;
    std::shared_ptr<NWUDPConnection> makeUDPConnection(const NWEndpoint& to) override;
    std::shared_ptr<NWBrowser> makeBrowser(const NWBrowser::Descriptor& descriptor) override;
    const std::shared_ptr<DNSSD>& dnssd() const { return dnssd_; }

    // A peer that stops reading cannot make us hold more than this many unsent bytes: past it
    // the connection fails with ENOBUFS.
    static constexpr std::size_t maxQueuedSendBytes = 8u << 20;

  private:
    std::shared_ptr<ThreadedRuntime> runtime_;
    std::shared_ptr<DNSSD> dnssd_;
};

}  // namespace Platform
