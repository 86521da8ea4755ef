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

// A directory held open, for a directory others may plant things in: it is opened without
// following a link at its own name, and everything done in it works relative to it and never
// follows a link found there (a file or subdirectory replaced by a link is refused, not
// followed). Move-only; closes on destruction.
class Directory {
  public:
    // The existing directory at `path`; absent if it is missing, not a directory or a link.
    static std::optional<Directory> open(const Path& path);
    // The same, made first (with missing parents) with `mode` if it is missing.
    static std::optional<Directory> make(const Path& path, unsigned mode, std::error_code& error);

    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // The subdirectory `name`, not a link; `make` creates it with `mode` if it is missing.
    std::optional<Directory> openSubdirectory(std::string_view name) const;
    std::optional<Directory> makeSubdirectory(std::string_view name, unsigned mode,
                                              std::error_code& error) const;

    // As the path-based operations above, for the entry `name` in this directory.
    std::optional<std::string> readFile(std::string_view name,
                                        std::size_t maxBytes = 8u << 20) const;
    std::error_code writeAtomically(std::string_view name, std::string_view contents,
                                    unsigned mode = 0644) const;
    std::optional<std::vector<Entry>> list() const;
    std::optional<double> modificationTime(std::string_view name) const;
    std::optional<double> modificationTime() const;  // of the directory itself
    // Removes the file or link `name` (a link itself, never what it names); errors ignored.
    void remove(std::string_view name) const;
    // The user that owns the directory.
    unsigned owner() const;

  private:
    explicit Directory(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace Platform::FileSystem
