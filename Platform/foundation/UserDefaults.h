#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace Platform {

// A domain's stored preferences: one small JSON object in "defaults.json" in the domain's own
// folder under the user's configuration directory.
//
// Several processes may share a domain (a workstation loads one plug-in process per track, or
// two at once): every change is a read-modify-write under an advisory lock on "defaults.lock"
// beside the file, and the file is replaced atomically, so no change is lost and a reader sees
// the old object or the new one. A file that cannot be read or parsed counts as empty.
class UserDefaults {
  public:
    // $XDG_CONFIG_HOME/<domain>, by default ~/.config/<domain>; absent when neither gives an
    // absolute path or `domain` is not a plain folder name.
    static std::optional<UserDefaults> standard(std::string_view domain);

    explicit UserDefaults(std::filesystem::path directory);

    // The string under `key`; absent when missing or not a string.
    std::optional<std::string> string(std::string_view key) const;

    // Under the lock: `change` edits the stored object, which is written back if it changed.
    std::error_code update(const std::function<void(nlohmann::json&)>& change);

    // The non-empty string under `key`; when there is none, `make()` is stored and returned,
    // all under one lock, so that processes starting together agree on one value. The value is
    // returned even when it could not be stored.
    std::string stringOrStore(std::string_view key, const std::function<std::string()>& make);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace Platform
