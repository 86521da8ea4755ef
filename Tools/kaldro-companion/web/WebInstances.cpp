/*
 * Turns the registry's records into the list of instances a page can choose from, and that list
 * into JSON. An instance needs both a control and an audio port to be listed, and one on standby
 * is left out. The ports stay in the structures for the relay and are not written to the JSON.
 */
#include "WebInstances.h"

#include <nlohmann/json.hpp>

#include "Monitor/registry/MonitorRegistry.h"

namespace KaldroCompanion {

namespace Registry = Monitor::MonitorRegistry;

std::vector<WebInstance> webInstances(const std::filesystem::path& registry, double now) {
    const auto status = Registry::readAdvertiser(registry, now);
    std::vector<WebInstance> found;
    for (const auto& instance : Registry::readInstances(registry, now)) {
        if (instance.port == 0 || !instance.audioPort || *instance.audioPort == 0) continue;
        if (instance.standby == true) continue;  // another instance of this computer serves
        // The values follow the order of WebInstance's members. The service name starts absent and
        // is filled in below only if the advertiser's status has this instance as registered.
        WebInstance web{
            instance.instanceID,      std::nullopt,  instance.deviceID,  instance.deviceName,
            instance.protocolVersion, instance.port, *instance.audioPort};
        if (status) {
            const auto entry = status->entries.find(instance.instanceID);
            if (entry != status->entries.end() &&
                entry->second.state == Registry::AdvertiserStatus::State::registered)
                web.serviceName = entry->second.name;
        }
        found.push_back(std::move(web));
    }
    return found;
}

std::string webInstancesJSON(const std::vector<WebInstance>& instances) {
    auto list = nlohmann::json::array();
    for (const auto& instance : instances) {
        nlohmann::json entry = {{"instanceID", instance.instanceID},
                                {"deviceID", instance.deviceID},
                                {"name", instance.name},
                                {"version", instance.version}};
        // The key is left out, not set to null, when there is no registered name.
        if (instance.serviceName) entry["serviceName"] = *instance.serviceName;
        list.push_back(std::move(entry));
    }
    // Names come from files other programs may write: never let bad UTF-8 stop the list.
    return nlohmann::json{{"instances", std::move(list)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace KaldroCompanion
