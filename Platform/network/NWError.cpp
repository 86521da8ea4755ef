#include "Platform/network/NWError.h"

#include <cstring>

namespace Platform {

std::string NWError::description() const {
    switch (domain) {
        case Domain::posix:
            return "POSIX " + std::to_string(code);
        case Domain::dns:
            return "DNS " + std::to_string(code);
        case Domain::tls:
            return "TLS " + std::to_string(code);
        case Domain::other:
            break;
    }
    return text;
}

std::string describeNetworkError(const NWError& error) {
    return error.description();
}

std::string NWError::localizedDescription() const {
    if (domain != Domain::posix) return description();
    char buffer[256] = {};
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return message != nullptr ? std::string(message) : description();
}

}  // namespace Platform
