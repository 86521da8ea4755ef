/*
 * Reads an application directory's manifest into a Bundle and checks who could alter what it would
 * launch. `at` parses the manifest and resolves the executable to a real path under the bundle.
 * isSafeToLaunch relies on that resolved path when it walks back up to the bundle's directory.
 */
#include "Platform/foundation/Bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/foundation/FileSystem.h"

namespace Platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    const auto& value = object.at(key);
    // A value of another type or an empty string counts as not given.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

// `relative` resolved inside `root` (both real paths), or absent when it leaves it.
std::optional<fs::path> inside(const fs::path& root, const std::string& relative) {
    const fs::path candidate(relative);
    if (candidate.is_absolute()) return std::nullopt;
    std::error_code error;
    // Resolving links and ".." first lets the comparison below work on real locations.
    const auto resolved = fs::canonical(root / candidate, error);
    if (error || !fs::is_regular_file(resolved, error)) return std::nullopt;
    // Compares whole path components, so "/x/A.app2/run" does not count as inside "/x/A.app", as a
    // plain string prefix would.
    const auto [rootEnd, resolvedAt] =
        std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (rootEnd != root.end() || resolvedAt == resolved.end()) return std::nullopt;
    return resolved;
}

}  // namespace

std::optional<Bundle> Bundle::at(const fs::path& location) {
    std::error_code error;
    if (location.empty() || !fs::is_directory(location, error)) return std::nullopt;
    Bundle bundle;
    bundle.location = location;
    const auto contents = FileSystem::readFile(location / manifestName, 64u << 10);
    if (!contents) return bundle;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object.
    const auto manifest = nlohmann::json::parse(*contents, nullptr, false);
    if (!manifest.is_object()) return bundle;
    bundle.identifier = text(manifest, "identifier");
    bundle.shortVersion = text(manifest, "version");
    if (const auto executable = text(manifest, "executable")) {
        const auto root = fs::canonical(location, error);
        if (!error) bundle.executable = inside(root, *executable);
    }
    return bundle;
}

bool Bundle::isSafeToLaunch() const {
    if (!executable) return false;
    const auto owned = [](const fs::path& path) {
        struct stat info {};
        // lstat looks at the entry itself, so a link is judged by its own owner and mode. Mode
        // 0755 passes; 0775 fails on the group's write bit.
        if (::lstat(path.c_str(), &info) != 0) return false;
        const bool owner = info.st_uid == ::geteuid() || info.st_uid == 0;
        return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    std::error_code error;
    // The walk below ends when it equals `root`, so this must be canonical like `executable`.
    const auto root = fs::canonical(location, error);
    if (error || !owned(root) || !owned(root / manifestName)) return false;
    // The executable is a real path inside the bundle (see `at`): walk up to the bundle.
    for (auto at = *executable; at != root; at = at.parent_path()) {
        // "/" is its own parent; without this test the walk would never end if `root` were not
        // above the executable.
        if (!owned(at) || at == at.parent_path()) return false;
    }
    return true;
}

std::optional<fs::path> mainBundleLocation() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&mainBundleLocation), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::nullopt;
    }
    std::error_code error;
    const auto binary = fs::canonical(info.dli_fname, error);
    if (error) return std::nullopt;
    return binary.parent_path();
}

}  // namespace Platform
