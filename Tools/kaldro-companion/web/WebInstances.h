#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace KaldroCompanion {

// A plug-in instance of this computer that a page may listen to: what the page is shown, and
// the two loopback ports the relay connects to for it.
struct WebInstance {
    std::string instanceID;
    std::optional<std::string> serviceName;  // once registered by DNS-SD
    std::string deviceID;
    std::string name;
    std::int64_t version = 0;
    std::uint16_t controlPort = 0;
    std::uint16_t audioPort = 0;
};

// The current instances of `registry` that listen and stream, with the service names of the
// last advertiser status.
std::vector<WebInstance> webInstances(const std::filesystem::path& registry, double now);

// The list a page fetches: {"instances":[{"deviceID","instanceID","name","serviceName",
// "version"}]}; the ports stay on this computer.
std::string webInstancesJSON(const std::vector<WebInstance>& instances);

}  // namespace KaldroCompanion
