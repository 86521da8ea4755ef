#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace Platform {

// Where a connection goes or comes from: an address and port, or a DNS-SD service by name.
struct NWEndpoint {
    struct HostPort {
        std::string host;  // numeric address text ("192.168.1.20", "fe80::1%en0") or host name
        std::uint16_t port = 0;
        friend bool operator==(const HostPort&, const HostPort&) = default;
    };
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        friend bool operator==(const Service&, const Service&) = default;
    };

    std::variant<HostPort, Service> value;

    static NWEndpoint hostPort(std::string host, std::uint16_t port) {
        return {HostPort{std::move(host), port}};
    }
    static NWEndpoint service(std::string name, std::string type, std::string domain) {
        return {Service{std::move(name), std::move(type), std::move(domain)}};
    }

    const HostPort* asHostPort() const { return std::get_if<HostPort>(&value); }
    const Service* asService() const { return std::get_if<Service>(&value); }

    // "host:port" ("[v6]:port" for IPv6), or "name.type.domain".
    std::string description() const;

    friend bool operator==(const NWEndpoint&, const NWEndpoint&) = default;
};

// What the connection layer knows of a connection's route.
struct NWPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    enum class UnsatisfiedReason { notAvailable, localNetworkDenied };

    Status status = Status::satisfied;
    std::optional<UnsatisfiedReason> unsatisfiedReason;  // unsatisfied only
    std::optional<NWEndpoint> localEndpoint;
    std::optional<NWEndpoint> remoteEndpoint;

    friend bool operator==(const NWPath&, const NWPath&) = default;
};

}  // namespace Platform
