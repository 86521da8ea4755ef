// A program outside the project that uses the installed library through pkg-config.
#include <iostream>

#include "Monitor/net/MonitorService.h"
#include "Platform/foundation/UUID.h"
#include "Platform/network/AvahiDNSSD.h"

int main() {
    const auto txt = Monitor::MonitorService::txtRecordData({{"id", "tiny"}, {"v", "6"}});
    const auto id = Platform::UUID::random();
    const auto dnssd = Platform::AvahiDNSSD::make();  // absent without a daemon: only linked
    std::cout << "tiny: " << txt.size() << " TXT bytes, UUID " << id.uuidString().size()
              << " characters\n";
    return txt.size() == 12 ? 0 : 1;  // "id=tiny" and "v=6", each after its length
}
