/*
 * Builds a group's shared directory path from environment variables, without creating it or
 * checking that it exists.
 */
#include "Platform/foundation/AppGroupContainer.h"

#include <cstdlib>

namespace Platform {

std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID) {
    // An ID that starts with '/' would replace the whole base path in operator/.
    if (groupID.empty() || groupID.find('/') != std::string_view::npos) return std::nullopt;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / groupID;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / groupID;
    }
    return std::nullopt;
}

}  // namespace Platform
