#include "Monitor/registry/RegistryFiles.h"

#include <cerrno>
#include <system_error>

#include "Platform/foundation/FileSystem.h"

namespace Monitor::MonitorRegistry::Files {

namespace FS = Platform::FileSystem;

namespace {

tl::unexpected<WriteError> refused(const std::error_code& error, Path path) {
    // The file-system layer reports errno values; anything else is an I/O error to the caller.
    const bool isErrno =
        error.category() == std::generic_category() || error.category() == std::system_category();
    return tl::unexpected(WriteError::fileSystem(isErrno ? error.value() : EIO, std::move(path)));
}

}  // namespace

WriteResult writeJSON(const Path& directory, const std::string& name, const json& value) {
    // Encoded first: a record that cannot be written leaves nothing behind, not even the folder.
    const auto text = ControlJSON::text(value);
    if (!text) return tl::unexpected(WriteError::encoding(text.error().description));
    if (const auto error = FS::createDirectories(directory)) return refused(error, directory);
    const auto file = directory / name;
    if (const auto error = FS::writeAtomically(file, *text)) return refused(error, file);
    return {};
}

std::optional<json> readJSON(const Path& file) {
    const auto text = FS::readFile(file);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

void takeEach(
    const Path& directory,
    const std::function<void(const std::string& stem, const std::optional<json>&)>& take) {
    const auto entries = FS::list(directory);
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto& name = entry.name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const auto file = directory / name;
        const auto contents = readJSON(file);
        take(name.substr(0, name.size() - 5), contents);
        FS::removeIgnoringErrors(file);
    }
}

}  // namespace Monitor::MonitorRegistry::Files
