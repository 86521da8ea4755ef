#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/UserDefaults.h"

namespace KALDROMonitorAU {

// Who this computer is to phones and to the companion application: the device identifier
// (stored once in the user defaults and shared by every instance and process), the computer's
// display name and the plug-in's version.
struct LinkIdentity {
    static constexpr const char* deviceIDKey = "kaldro.monitor.deviceID";

    std::string deviceID;
    std::string deviceName;
    std::string appVersion;

    // The process's identity: the device identifier is read (or made and stored) on the first
    // call only; the name is read at each call, as people may rename the computer.
    static LinkIdentity current();

    // The identifier stored under `deviceIDKey`, or "mac-" and a new UUID, stored for the next
    // caller when `defaults` can be written.
    static std::string storedDeviceID(std::optional<Platform::UserDefaults> defaults);
    // The computer's name, or "Mac" when it has none.
    static std::string displayName(const std::optional<std::string>& computerName);
    // The build's version, or "0" when it has none.
    static std::string versionText(std::string_view version);
};

}  // namespace KALDROMonitorAU
