/*
 * Reads, writes and empties the registry's JSON files through open directory handles. Both open
 * and make check the owner of the registry directory and then of the subdirectory before handing
 * one out; open answers any failure with nothing, while make creates what is missing and returns
 * the error. Writing goes through make, reading and taking through open, so a reader never creates
 * a directory.
 */
#include "Monitor/registry/RegistryFiles.h"

#include <unistd.h>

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

namespace {

bool isMine(const FS::Directory& directory) {
    return directory.owner() == ::geteuid();
}

}  // namespace

std::optional<FS::Directory> open(const Where& where) {
    auto root = FS::Directory::open(where.registry);
    if (!root || !isMine(*root)) return std::nullopt;
    if (where.sub.empty()) return root;
    // Opened from the handle just checked rather than by its full path, so the owner test above
    // holds for the very directory being entered.
    auto inner = root->openSubdirectory(where.sub);
    if (!inner || !isMine(*inner)) return std::nullopt;
    return inner;
}

tl::expected<FS::Directory, WriteError> make(const Where& where) {
    // Errors name the directory the file was to go in, whichever part of it failed.
    const auto path = where.sub.empty() ? where.registry : where.registry / where.sub;
    // A generic-category code, so refused passes its value on as the errno, EACCES, instead of
    // turning it into EIO.
    const auto notMine = std::make_error_code(std::errc::permission_denied);
    std::error_code error;
    auto root = FS::Directory::make(where.registry, 0700, error);
    if (!root) return refused(error, path);
    if (!isMine(*root)) return refused(notMine, path);
    if (where.sub.empty()) return std::move(*root);
    auto inner = root->makeSubdirectory(where.sub, 0700, error);
    if (!inner) return refused(error, path);
    if (!isMine(*inner)) return refused(notMine, path);
    return std::move(*inner);
}

WriteResult writeJSON(const Where& where, const std::string& name, const json& value) {
    // Encoded first: a record that cannot be written leaves nothing behind, not even the folder.
    const auto text = ControlJSON::text(value);
    if (!text) return tl::unexpected(WriteError::encoding(text.error().description));
    const auto directory = make(where);
    if (!directory) return tl::unexpected(directory.error());
    if (const auto error = directory->writeAtomically(name, *text))
        return refused(error, where.registry / where.sub / name);
    return {};
}

std::optional<json> parseObject(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so the one test below covers both bad syntax and a wrong top-level type.
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<json> readJSON(const FS::Directory& directory, const std::string& name) {
    return parseObject(directory.readFile(name));
}

std::optional<json> readJSON(const Where& where, const std::string& name) {
    const auto directory = open(where);
    if (!directory) return std::nullopt;
    return readJSON(*directory, name);
}

void takeEach(
    const Where& where,
    const std::function<void(const std::string& stem, const std::optional<json>&)>& take) {
    const auto directory = open(where);
    if (!directory) return;
    const auto entries = directory->list();
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto& name = entry.name;
        // The length test comes first because size() - 5 would wrap around for a shorter name. A
        // file called just ".json" passes, with an empty stem.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        // An unreadable or malformed file is still handed over, as absent contents, and then
        // deleted, so it does not turn up again at the next poll. Deletion follows the call: if
        // take throws, the file stays.
        take(name.substr(0, name.size() - 5), readJSON(*directory, name));
        directory->remove(name);
    }
}

}  // namespace Monitor::MonitorRegistry::Files
