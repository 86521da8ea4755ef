#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "Platform/dispatch/DispatchRuntime.h"
#include "Platform/network/AsioNetwork.h"

namespace KaldroListen {

// A name from the network as it may be printed: control characters (a terminal's escapes,
// line breaks that would forge output lines) become "?".
std::string printable(std::string_view name);

struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::string name;  // the service's, when found by DNS-SD
};

struct Failure {
    int exitCode = 1;
    std::string line;
};

// "HOST:PORT" or "[V6]:PORT".
tl::expected<Target, Failure> parseHostPort(const std::string& text);

// Browses DNS-SD for plug-ins and resolves the one named `name` (or the only one when `name`
// is empty) to a host and port. Lists what it found when it cannot choose.
tl::expected<Target, Failure> discover(const std::shared_ptr<Platform::AsioNetwork>& network,
                                       const std::shared_ptr<Platform::DispatchRuntime>& runtime,
                                       const std::string& name, double timeoutSeconds,
                                       const volatile std::sig_atomic_t& stopRequested);

}  // namespace KaldroListen
