#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/Bytes.h"
#include "Platform/network/NWParameters.h"

namespace Monitor {

// What both ends need to find each other and open the control connection.
namespace MonitorService {

inline constexpr std::string_view bonjourType = "_kaldro-mon._tcp";

namespace TXTKey {
inline constexpr std::string_view deviceID = "id";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view protocolVersion = "v";
// The highest security version the host speaks: a hint only (the offers decide, inside what the
// code and the proofs cover), after the last key a phone of the first version knows.
inline constexpr std::string_view securityVersion = "sv";
}  // namespace TXTKey

// The DNS-SD error the system reports when local network access is not allowed.
inline constexpr std::int32_t dnsPolicyDenied = -65570;

// No TLS; no-delay; keep-alive after 5 s idle, probes every 2 s, 3 of them; a 10 s connection
// time-out; no peer-to-peer interfaces.
Platform::NWParameters tcpParameters();

// DNS TXT wire form: each "key=value" entry behind a length byte, in list order. An entry
// over 255 bytes loses whole characters from the end of its value until it fits.
// Precondition: every key + "=" fits in 255 bytes.
Platform::Bytes txtRecordData(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace MonitorService

}  // namespace Monitor
