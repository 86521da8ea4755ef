#pragma once

// Inside the Asio network only: the shared pieces of its connection and listener.

#include <memory>
#include <mutex>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "Platform/dispatch/AsioStrand.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/NWConnection.h"
#include "Platform/network/NWParameters.h"

namespace Platform::AsioSockets {

NWError errorFrom(const std::error_code& code);
NWEndpoint endpointFrom(const asio::ip::tcp::endpoint& endpoint);
// No-delay and keep-alive as `parameters` ask; failures leave the system defaults.
void applyOptions(asio::ip::tcp::socket& socket, const NWParameters& parameters);

// Made unstarted by the network (outgoing) or by a listener (accepted, already connected).
std::shared_ptr<NWConnection> makeOutgoing(asio::io_context& context, NWEndpoint to,
                                           NWParameters parameters);
std::shared_ptr<NWConnection> makeAccepted(asio::ip::tcp::socket socket, NWParameters parameters);

}  // namespace Platform::AsioSockets
