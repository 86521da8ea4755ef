#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// A network error as the connection layer classifies it: a POSIX errno, a DNS-SD error code,
// a TLS status, or anything else with its own text.
struct NWError {
    enum class Domain { posix, dns, tls, other };

    Domain domain = Domain::posix;
    std::int32_t code = 0;
    std::string text;  // other only

    static NWError posix(std::int32_t code) { return {Domain::posix, code, {}}; }
    static NWError dns(std::int32_t code) { return {Domain::dns, code, {}}; }
    static NWError tls(std::int32_t code) { return {Domain::tls, code, {}}; }
    static NWError other(std::string text) { return {Domain::other, 0, std::move(text)}; }

    // "POSIX n", "DNS n", "TLS n", or the text of an other error.
    std::string description() const;
    // The platform's own wording: strerror's text for POSIX errors, else `description()`.
    std::string localizedDescription() const;

    friend bool operator==(const NWError&, const NWError&) = default;
};

// How a connection or listener names a network error when it closes or fails on one:
// "POSIX n", "DNS n", "TLS n", or the other error's own text.
std::string describeNetworkError(const NWError& error);

// That name for people: what happened in words, the code after ("connection refused (POSIX
// 111)"). `peer` names the other end in the words ("the plug-in"). Other texts pass unchanged.
std::string explainNetworkError(const std::string& described, const std::string& peer = "the peer");

}  // namespace Platform
