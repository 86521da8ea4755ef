/*
 * Builds the identity this computer announces: a device identifier kept in the user defaults, a
 * display name and a version, with fallbacks for missing values.
 */
#include "KALDROMonitorAU/LinkIdentity.h"

#include "KaldroBuildSettings.h"
#include "Platform/foundation/ComputerName.h"
#include "Platform/foundation/UUID.h"

namespace KALDROMonitorAU {

namespace {

std::string newDeviceID() {
    return "mac-" + Platform::UUID::random().uuidString();
}

}  // namespace

LinkIdentity LinkIdentity::current() {
    // Once per process: every instance announces the same device.
    static const std::string stored =
        storedDeviceID(Platform::UserDefaults::standard(Kaldro::BuildSettings::identifierPrefix));
    return {stored, displayName(Platform::computerName()),
            versionText(Kaldro::BuildSettings::version)};
}

std::string LinkIdentity::storedDeviceID(std::optional<Platform::UserDefaults> defaults) {
    // Without defaults nothing is stored, so repeated calls give different identifiers; the static
    // in current keeps one for the life of the process.
    if (!defaults) return newDeviceID();
    return defaults->stringOrStore(deviceIDKey, newDeviceID);
}

std::string LinkIdentity::displayName(const std::optional<std::string>& computerName) {
    // A name that is present but empty is treated like a missing one.
    return computerName && !computerName->empty() ? *computerName : "Mac";
}

std::string LinkIdentity::versionText(std::string_view version) {
    return version.empty() ? "0" : std::string(version);
}

}  // namespace KALDROMonitorAU
