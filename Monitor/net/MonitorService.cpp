#include "Monitor/net/MonitorService.h"

#include "Platform/foundation/Characters.h"
#include "Platform/foundation/Precondition.h"

namespace Monitor::MonitorService {

Platform::NWParameters tcpParameters() {
    Platform::NWParameters parameters;
    parameters.tls = false;
    parameters.noDelay = true;
    parameters.keepAlive = true;
    parameters.keepAliveIdleSeconds = 5;
    parameters.keepAliveIntervalSeconds = 2;
    parameters.keepAliveCount = 3;
    parameters.connectionTimeoutSeconds = 10;
    parameters.includePeerToPeer = false;
    return parameters;
}

Platform::Bytes txtRecordData(const std::vector<std::pair<std::string, std::string>>& pairs) {
    constexpr std::size_t maxEntry = 255;
    Platform::Bytes record;
    for (const auto& [key, value] : pairs) {
        const auto head = key.size() + 1;
        Platform::precondition(head <= maxEntry, "TXT key too long");
        const auto valueBytes = Platform::prefixOfWholeCharacters(value, maxEntry - head);
        record.push_back(static_cast<std::uint8_t>(head + valueBytes));
        record.insert(record.end(), key.begin(), key.end());
        record.push_back('=');
        record.insert(record.end(), value.begin(),
                      value.begin() + static_cast<std::ptrdiff_t>(valueBytes));
    }
    return record;
}

}  // namespace Monitor::MonitorService
