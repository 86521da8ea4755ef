#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace Platform {

// The directory that programs of one application group share: $XDG_DATA_HOME/<groupID>, by
// default ~/.local/share/<groupID>. Absent when neither variable gives an absolute path.
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID);

}  // namespace Platform
