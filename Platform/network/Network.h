#pragma once

#include <cstdint>
#include <memory>

#include <tl/expected.hpp>

#include "Platform/network/NWBrowser.h"
#include "Platform/network/NWConnection.h"
#include "Platform/network/NWListener.h"
#include "Platform/network/NWParameters.h"
#include "Platform/network/NWUDPConnection.h"

namespace Platform {

// Makes connections and listeners: real sockets (`AsioNetwork`) or in-memory ones on virtual
// time (`SimulatedNetwork`). Components take a `Network`, never a concrete one.
class Network {
  public:
    virtual ~Network() = default;

    // Port 0: any free port. Fails when the listener cannot be created (the port is taken,
    // no socket can be opened).
    virtual tl::expected<std::shared_ptr<NWListener>, NWError> makeListener(
        const NWParameters& parameters, std::uint16_t port = 0) = 0;
    // Unstarted; connecting happens on `start`.
    virtual std::shared_ptr<NWConnection> makeConnection(const NWEndpoint& to,
                                                         const NWParameters& parameters) = 0;
    // Unstarted; a UDP flow to a host and port.
    virtual std::shared_ptr<NWUDPConnection> makeUDPConnection(const NWEndpoint& to) = 0;
    // Unstarted; a DNS-SD browser. Without DNS-SD it fails once started.
    virtual std::shared_ptr<NWBrowser> makeBrowser(const NWBrowser::Descriptor& descriptor) = 0;
};

}  // namespace Platform
