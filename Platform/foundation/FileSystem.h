#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Whole-file operations for small shared files: directories made on demand, files replaced
// atomically, listings with modification times. Times are seconds since 1970.
namespace Platform::FileSystem {

using Path = std::filesystem::path;

// Makes `directory` and its missing parents, each with `mode`; no error if it exists.
std::error_code createDirectories(const Path& directory, unsigned mode = 0755);

// Replaces `file` with `contents`: written to a temporary file in the same directory,
// flushed, renamed over the target. A reader sees the old file or the new one, never a part.
std::error_code writeAtomically(const Path& file, std::string_view contents, unsigned mode = 0644);

// The whole file, or absent if it cannot be read, is not a regular file (a symbolic link, a
// FIFO, a device) or is longer than `maxBytes`.
std::optional<std::string> readFile(const Path& file, std::size_t maxBytes = 8u << 20);

struct Entry {
    std::string name;
    std::optional<double> modified;
};

// The directory's entries (not "." or ".."), in no particular order; absent if it cannot be
// listed.
std::optional<std::vector<Entry>> list(const Path& directory);

std::optional<double> modificationTime(const Path& path);

// Removes a file or an empty directory; every error is ignored.
void removeIgnoringErrors(const Path& path);

}  // namespace Platform::FileSystem
