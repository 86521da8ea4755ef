/*
 * Holds the groundwork of the registry: how a refused write is described, which directory is used,
 * which names may become file names, and how a project name becomes a fixed-length hash. Nothing
 * here creates or changes a file; isUsable only looks at the directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "KaldroBuildSettings.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/foundation/AppGroupContainer.h"

namespace Monitor::MonitorRegistry {

WriteError WriteError::unsafeName(std::string name) {
    return {Case::unsafeName, std::move(name), 0, {}};
}

WriteError WriteError::encoding(std::string what) {
    return {Case::encoding, std::move(what), 0, {}};
}

WriteError WriteError::fileSystem(int errorNumber, Path path) {
    return {Case::fileSystem, {}, errorNumber, std::move(path)};
}

std::string WriteError::description() const {
    switch (kind) {
        case Case::unsafeName:
            return "unsafeName(\"" + text + "\")";
        case Case::encoding:
            return "encoding(\"" + text + "\")";
        case Case::fileSystem:
            return "fileSystem(errno " + std::to_string(errorNumber) + ": " +
                   std::generic_category().message(errorNumber) + ", \"" + path.string() + "\")";
    }
    return {};
}

std::string appGroupID() {
    return std::string(Kaldro::BuildSettings::teamIdentifier) + "." +
           Kaldro::BuildSettings::identifierPrefix + ".kaldro";
}

std::optional<Path> defaultDirectory() {
    // An empty variable counts as unset; otherwise the result would be the relative path
    // "Monitor", resolved against the working directory.
    if (const char* container = std::getenv("KALDRO_MONITOR_CONTAINER");
        container != nullptr && container[0] != '\0') {
        return Path(container) / "Monitor";
    }
    const auto container = Platform::appGroupContainer(appGroupID());
    if (!container) return std::nullopt;
    return *container / "Monitor";
}

bool isUsable(const Path& directory) {
    // lstat describes a link itself, not its target, so a link to one of this user's own
    // directories is still refused.
    struct stat info {};
    // Missing, or not reachable at all: the writers make it or report why they cannot.
    if (::lstat(directory.c_str(), &info) != 0) return true;
    // A file of ours in its place is not refused here: the writers report what is wrong.
    return !S_ISLNK(info.st_mode) && info.st_uid == ::geteuid();
}

// With "." and "/" excluded, a name that passes cannot leave the directory it is joined to. Bytes
// of non-ASCII characters fail every range.
bool isSafeName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool safe =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!safe) return false;
    }
    return true;
}

std::string projectHash(const std::optional<std::string>& projectName) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : projectName.value_or("")) {
        // The cast stops a byte above 0x7F from being sign-extended and flipping the upper bits of
        // the hash.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 1099511628211ull;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Filled from the right, lowest four bits first, so leading zeros remain: 0x1f would give
    // "000000000000001f".
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = digits[hash & 15];
    return text;
}

}  // namespace Monitor::MonitorRegistry
