/*
 * Turns network errors into short codes such as "POSIX 111" and turns those codes back into words
 * for people. explainNetworkError() works from the text alone, so its prefixes must match what
 * description() writes, including the space before the number. Codes it has no words for, and
 * texts in another form, come back unchanged.
 */
#include "Platform/network/NWError.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "Platform/network/DNSSD.h"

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

std::string explainNetworkError(const std::string& described, const std::string& peer) {
    // Yields the number only if the prefix starts the text and digits fill the rest: "DNS -65563"
    // gives -65563 after "DNS ", while "POSIX 111 again" gives nothing because parsing stops
    // before the end.
    const auto codeAfter = [&](std::string_view prefix) -> std::optional<int> {
        if (described.rfind(prefix, 0) != 0) return std::nullopt;
        int code = 0;
        const auto* end = described.data() + described.size();
        const auto [at, error] = std::from_chars(described.data() + prefix.size(), end, code);
        if (error != std::errc() || at != end) return std::nullopt;
        return code;
    };
    std::string words;
    if (const auto posix = codeAfter("POSIX ")) {
        switch (*posix) {
            case ECONNREFUSED:
                words = "connection refused";
                break;
            case ECONNRESET:
                // On Linux "POSIX 104" with the default peer becomes "connection reset by the peer
                // (POSIX 104)".
                words = "connection reset by " + peer;
                break;
            case ETIMEDOUT:
                words = "no answer in time";
                break;
            case EHOSTUNREACH:
                words = "no route to the host";
                break;
            case ENETUNREACH:
                words = "the network is unreachable";
                break;
            case ENETDOWN:
                words = "the network is down";
                break;
            default: {
                char buffer[256] = {};
                // The returned pointer is used, not the buffer, which may stay empty.
                const char* message = strerror_r(*posix, buffer, sizeof buffer);
                words = message != nullptr ? message : "";
                // The system's messages start with a capital; lowering it matches the fixed
                // phrases above.
                if (!words.empty()) words[0] = static_cast<char>(std::tolower(words[0]));
            }
        }
    } else if (const auto dns = codeAfter("DNS ")) {
        // At most one of these comparisons can hold, as the four codes differ. Another code, such
        // as -65540, leaves the words empty.
        if (*dns == DNSSDError::serviceNotRunning) words = "the Avahi daemon is not running";
        if (*dns == DNSSDError::policyDenied) words = "local network access is not allowed";
        if (*dns == DNSSDError::nameConflict) words = "the name is taken on the network";
        if (*dns == DNSSDError::noSuchName) words = "no such name on the network";
    }
    return words.empty() ? described : words + " (" + described + ")";
}

std::string NWError::localizedDescription() const {
    // Only POSIX codes have a system message; the other domains fall back to their code or own
    // text.
    if (domain != Domain::posix) return description();
    char buffer[256] = {};
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return message != nullptr ? std::string(message) : description();
}

}  // namespace Platform
