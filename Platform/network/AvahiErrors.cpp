/*
 * Translates Avahi error codes into DNS-SD codes by a linear search through a constant table.
 * Several Avahi codes share one result, so the mapping cannot be reversed: a missing daemon and a
 * dropped connection both become serviceNotRunning. The publishing code relies on that to tell the
 * loss of the daemon from a failure of the entry group itself.
 */
#include "Platform/network/AvahiErrors.h"

#include <avahi-common/error.h>

#include <array>
#include <utility>

#include "Platform/network/DNSSD.h"

namespace Platform {

namespace {

// Every Avahi error with a DNS-SD meaning; the rest are "unknown".
constexpr std::array<std::pair<int, std::int32_t>, 26> table{{
    {AVAHI_OK, 0},
    {AVAHI_ERR_NO_DAEMON, DNSSDError::serviceNotRunning},
    {AVAHI_ERR_DISCONNECTED, DNSSDError::serviceNotRunning},
    {AVAHI_ERR_ACCESS_DENIED, DNSSDError::policyDenied},
    {AVAHI_ERR_NOT_PERMITTED, DNSSDError::policyDenied},
    {AVAHI_ERR_COLLISION, DNSSDError::nameConflict},
    {AVAHI_ERR_TIMEOUT, DNSSDError::timeout},
    {AVAHI_ERR_NO_MEMORY, DNSSDError::noMemory},
    {AVAHI_ERR_NOT_FOUND, DNSSDError::noSuchName},
    {AVAHI_ERR_DNS_NXDOMAIN, DNSSDError::noSuchName},
    {AVAHI_ERR_INVALID_ARGUMENT, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_HOST_NAME, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_DOMAIN_NAME, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_TTL, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_RECORD, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_SERVICE_NAME, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_SERVICE_TYPE, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_SERVICE_SUBTYPE, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_PORT, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_KEY, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_ADDRESS, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_INTERFACE, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_PROTOCOL, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_FLAGS, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_RDATA, DNSSDError::badParam},
    {AVAHI_ERR_INVALID_DNS_TYPE, DNSSDError::badParam},
}};

}  // namespace

std::int32_t dnssdErrorFromAvahi(int avahiError) {
    // The Avahi code is the key and the first match wins: AVAHI_ERR_DNS_NXDOMAIN gives noSuchName,
    // -65538, while AVAHI_OK gives 0, so success stays zero.
    for (const auto& [avahi, dnssd] : table) {
        if (avahi == avahiError) return dnssd;
    }
    // A code without a row ends here as -65537, so an unlisted error is never mistaken for
    // success.
    return DNSSDError::unknown;
}

}  // namespace Platform
