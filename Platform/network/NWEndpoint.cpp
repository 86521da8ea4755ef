/*
 * Writes an endpoint as text, according to whether it holds an address or a service.
 */
#include "Platform/network/NWEndpoint.h"

namespace Platform {

std::string NWEndpoint::description() const {
    if (const auto* address = asHostPort()) {
        // Brackets keep the port apart: "fe80::1" and 80 become "[fe80::1]:80".
        const bool v6 = address->host.find(':') != std::string::npos;
        return (v6 ? "[" + address->host + "]" : address->host) + ":" +
               std::to_string(address->port);
    }
    const auto& service = std::get<Service>(value);
    return service.name + "." + service.type + "." + service.domain;
}

}  // namespace Platform
