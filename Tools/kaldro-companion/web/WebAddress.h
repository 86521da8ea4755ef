#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KaldroCompanion {

// Where phones find the page: by the computer's multicast DNS name, and by its first private
// IPv4 address (many phones cannot resolve ".local" names).
struct WebAddresses {
    std::string byName;                    // "http://host.local:8770/"
    std::optional<std::string> byAddress;  // "http://192.168.1.20:8770/"

    const std::string& forPhones() const { return byAddress ? *byAddress : byName; }
};

WebAddresses webAddresses(std::uint16_t port);

// `text` as a QR code drawn with Unicode half blocks, dark on light, two rows of modules per
// line, with its quiet zone; empty when it cannot be encoded.
std::string terminalQRCode(const std::string& text);

}  // namespace KaldroCompanion
