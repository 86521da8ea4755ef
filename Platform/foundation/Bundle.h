#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Platform {

// An application bundle on Linux: a directory whose name ends in ".app" and holds the manifest
// "bundle.json", an object with "identifier" (reverse-DNS), "executable" (a path inside the
// bundle) and optionally "version". Any directory makes a bundle; what its manifest does not
// give, or gives wrongly, is absent.
struct Bundle {
    static constexpr const char* manifestName = "bundle.json";

    std::filesystem::path location;
    std::optional<std::string> identifier;
    // The executable's absolute path, only when it lies inside the bundle (no ".." or link
    // leading out of it) and is a regular file.
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> shortVersion;

    // Absent unless `location` is an existing directory.
    static std::optional<Bundle> at(const std::filesystem::path& location);

    // Whether another user could have put or changed what would run: true only when the
    // bundle, its manifest, its executable and every folder between them belong to this user
    // or to root and none is writable by group or others.
    bool isSafeToLaunch() const;
};

// Where the code of this program or plug-in was loaded from: the real path of the directory
// holding the binary that contains this function.
std::optional<std::filesystem::path> mainBundleLocation();

}  // namespace Platform
