/*
 * Reads, replaces and lists files by path, or relative to a directory held open as a descriptor.
 * Both families share the same helpers: readOpened and writeOpened take over a descriptor and
 * close it on every path out. Writing goes through a randomly named temporary file that is
 * flushed, closed and then renamed over the target; a failure before that leaves the target
 * untouched. Directory keeps its descriptor from opening to destruction, so its operations stay
 * with the same directory even if its path is later renamed.
 */
#include "Platform/foundation/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "Platform/crypto/SecureRandom.h"

namespace Platform::FileSystem {

namespace {

// Call this straight after the failing call, before another one can overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// For present-day times a double resolves about 0.24 microseconds, so two changes closer together
// than that can compare equal.
double seconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Eight random bytes become 16 hex digits, so concurrent writers in one directory get different
// names in practice.
std::string temporaryName() {
    std::array<std::uint8_t, 8> nonce{};
    secureRandomBytes(nonce);
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = ".tmp-";
    for (const auto b : nonce) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

// O_NOFOLLOW refuses a link as the last path component; links in earlier components are still
// followed. O_CLOEXEC keeps the descriptor out of programs started with exec.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The C calls need a terminated string, which a string_view does not promise.
std::string nameOf(std::string_view name) {
    return std::string(name);
}

// A file descriptor closed when it goes out of scope, whichever way that is.
class OwnedFile {
  public:
    explicit OwnedFile(int fd) : fd_(fd) {}
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    ~OwnedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, for the error a close reports (a write the kernel could not finish).
    std::error_code close() {
        // The descriptor is given up before closing, so the destructor cannot close the same
        // number again after it has been reused.
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? lastError() : std::error_code{};
    }

  private:
    int fd_;
};

// Reads a regular file opened at `fd` (closed here), up to `maxBytes`.
std::optional<std::string> readOpened(int fd, std::size_t maxBytes) {
    const OwnedFile file(fd);
    struct stat info {};
    // Checks the opened descriptor, not the path, so the file tested is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const auto count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // The limit is checked as data arrives, so a file that grows during reading is caught too.
        // Exactly `maxBytes` bytes are still accepted.
        if (count < 0 || text.size() + static_cast<std::size_t>(count) > maxBytes)
            return std::nullopt;
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// Writes all of `contents` to `fd`, flushed, and closes it, whatever fails.
std::error_code writeOpened(int fd, std::string_view contents) {
    OwnedFile file(fd);
    std::size_t written = 0;
    while (written < contents.size()) {
        const auto count =
            ::write(file.get(), contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and would otherwise repeat forever, so it is
        // reported as an I/O error.
        if (count <= 0) return count < 0 ? lastError() : std::make_error_code(std::errc::io_error);
        written += static_cast<std::size_t>(count);
    }
    // Flushed before the caller renames, so that a crash does not leave the new name on unwritten
    // data. The error is captured before the destructor's close can change errno.
    if (::fsync(file.get()) != 0) return lastError();
    return file.close();
}

}  // namespace

std::error_code createDirectories(const Path& directory, unsigned mode) {
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) return {};
    // Missing parents first, each made with `mode` (under the umask) from the start.
    if (const auto parent = directory.parent_path(); !parent.empty() && parent != directory) {
        if (const auto parentError = createDirectories(parent, mode)) return parentError;
    }
    // EEXIST may mean that another process made the directory first, or that a file has the name;
    // the check below tells them apart.
    if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return lastError();
    if (!std::filesystem::is_directory(directory, error)) {
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code writeAtomically(const Path& file, std::string_view contents, unsigned mode) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    const Path temporary = file.parent_path() / temporaryName();
    // O_EXCL makes an existing file of that name an error, so it is never overwritten. The umask
    // still reduces `mode`.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
    if (fd < 0) return lastError();
    if (const auto error = writeOpened(fd, contents)) {
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        const auto error = lastError();
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

std::optional<std::string> readFile(const Path& file, std::size_t maxBytes) {
    // Non-blocking and regular files only: a FIFO or device planted under a file's name must
    // read as absent, not hang the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return readOpened(fd, maxBytes);
}

std::optional<std::vector<Entry>> list(const Path& directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(directory.c_str()), ::closedir);
    if (!handle) return std::nullopt;
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        std::optional<double> modified;
        // Gives a link's own time. An entry that vanished since it was read stays in the list
        // without a time.
        if (::fstatat(::dirfd(handle.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            modified = seconds(info.st_mtim);
        }
        entries.push_back({name, modified});
    }
    return entries;
}

std::optional<double> modificationTime(const Path& path) {
    struct stat info {};
    // Follows links, unlike the times from `list` and from Directory.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return seconds(info.st_mtim);
}

void removeIgnoringErrors(const Path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// MARK: Directory

std::optional<Directory> Directory::open(const Path& path) {
    const int fd = ::open(path.c_str(), directoryFlags);
    if (fd < 0) return std::nullopt;
    return Directory(fd);
}

std::optional<Directory> Directory::make(const Path& path, unsigned mode, std::error_code& error) {
    error = createDirectories(path, mode);
    if (error) return std::nullopt;
    // createDirectories accepts a link to a directory, but this open refuses it. An existing
    // directory keeps its mode.
    const int fd = ::open(path.c_str(), directoryFlags);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    return Directory(fd);
}

// The source is left with -1, so its destructor closes nothing.
Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // Without this test, moving onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Directory> Directory::openSubdirectory(std::string_view name) const {
    const int fd = ::openat(fd_, nameOf(name).c_str(), directoryFlags);
    if (fd < 0) return std::nullopt;
    return Directory(fd);
}

std::optional<Directory> Directory::makeSubdirectory(std::string_view name, unsigned mode,
                                                     std::error_code& error) const {
    const auto entry = nameOf(name);
    // An existing entry of any kind passes here; the open below refuses it if it is a link or not
    // a directory.
    if (::mkdirat(fd_, entry.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        error = lastError();
        return std::nullopt;
    }
    const int fd = ::openat(fd_, entry.c_str(), directoryFlags);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    // Clears whatever the caller's variable held before.
    error = {};
    return Directory(fd);
}

std::optional<std::string> Directory::readFile(std::string_view name, std::size_t maxBytes) const {
    const int fd =
        ::openat(fd_, nameOf(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return readOpened(fd, maxBytes);
}

std::error_code Directory::writeAtomically(std::string_view name, std::string_view contents,
                                           unsigned mode) const {
    const auto temporary = temporaryName();
    const int fd =
        ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
    if (fd < 0) return lastError();
    if (const auto error = writeOpened(fd, contents)) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    // A link planted under the name is replaced, never written through.
    if (::renameat(fd_, temporary.c_str(), fd_, nameOf(name).c_str()) != 0) {
        // Saved first, as unlinkat may change errno.
        const auto error = lastError();
        ::unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    return {};
}

std::optional<std::vector<Entry>> Directory::list() const {
    // A descriptor of its own: closedir closes it, and the listing starts at the beginning.
    const int copy = ::openat(fd_, ".", directoryFlags);
    if (copy < 0) return std::nullopt;
    // On success the handle owns `copy`, and closedir closes it. On failure ownership stays here,
    // hence the explicit close.
    const std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(copy), ::closedir);
    if (!handle) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        std::optional<double> modified;
        if (::fstatat(copy, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            modified = seconds(info.st_mtim);
        }
        entries.push_back({name, modified});
    }
    return entries;
}

std::optional<double> Directory::modificationTime(std::string_view name) const {
    struct stat info {};
    // Reports a link's own time, not that of its target.
    if (::fstatat(fd_, nameOf(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return seconds(info.st_mtim);
}

std::optional<double> Directory::modificationTime() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::nullopt;
    return seconds(info.st_mtim);
}

// With flags 0 unlinkat refuses directories, so unlike removeIgnoringErrors this leaves an empty
// one in place.
void Directory::remove(std::string_view name) const {
    ::unlinkat(fd_, nameOf(name).c_str(), 0);
}

unsigned Directory::owner() const {
    struct stat info {};
    // The largest unsigned value stands for failure; it matches no real user ID, so a comparison
    // with the current user fails.
    if (::fstat(fd_, &info) != 0) return static_cast<unsigned>(-1);
    return info.st_uid;
}

}  // namespace Platform::FileSystem
