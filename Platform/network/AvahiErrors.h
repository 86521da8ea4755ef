#pragma once

#include <cstdint>

namespace Platform {

// The DNS-SD error code (DNSSDError) an Avahi error code (AVAHI_ERR_*) stands for: what a
// browser, a registration or a resolution reports when Avahi refuses or fails.
std::int32_t dnssdErrorFromAvahi(int avahiError);

}  // namespace Platform
