/*
 * Keeps a small JSON object of preferences on disk and changes it safely between processes. Reads
 * take no lock, because the file is replaced whole. A change creates the folder, takes the lock,
 * reads the object again, edits it and writes it back if it differs. Storing a default value goes
 * through the same path, so the check and the write share one lock.
 */
#include "Platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/foundation/FileSystem.h"

namespace Platform {

namespace {

using Path = std::filesystem::path;

// Parsing without exceptions gives a discarded value on bad JSON; that value, like an array or a
// number, is not an object and so becomes an empty one.
nlohmann::json readObject(const Path& file) {
    const auto text = FileSystem::readFile(file, 1u << 20);
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// An exclusive advisory lock held for the object's lifetime; released with the descriptor.
class FileLock {
  public:
    // The lock has its own file because the data file is replaced on each write, and a lock on the
    // replaced file would not hold back a process that opens the new one. The folder must exist
    // already.
    explicit FileLock(const Path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = {errno, std::generic_category()};
            return;
        }
        // A signal can interrupt the wait, which then starts again; another error is kept for
        // `error()`.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = {errno, std::generic_category()};
            break;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    std::error_code error() const { return error_; }

  private:
    int fd_ = -1;
    std::error_code error_;
};

}  // namespace

std::optional<UserDefaults> UserDefaults::standard(std::string_view domain) {
    // The domain must stay one folder name: a slash could lead elsewhere, and an absolute name
    // would replace the configuration path when joined.
    if (domain.empty() || domain == "." || domain == ".." ||
        domain.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && config[0] == '/') {
        return UserDefaults(Path(config) / domain);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return UserDefaults(Path(home) / ".config" / domain);
    }
    return std::nullopt;
}

// `file_` is built from the member, not from the parameter, which has been moved from; this relies
// on `directory_` being declared first.
UserDefaults::UserDefaults(Path directory)
    : directory_(std::move(directory)), file_(directory_ / "defaults.json") {}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto object = readObject(file_);
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::error_code UserDefaults::update(const std::function<void(nlohmann::json&)>& change) {
    if (const auto error = FileSystem::createDirectories(directory_, 0700)) return error;
    const FileLock lock(directory_ / "defaults.lock");
    if (const auto error = lock.error()) return error;
    auto object = readObject(file_);
    // The copy lets an edit that changes nothing skip the write.
    const auto before = object;
    change(object);
    // `change` may assign any JSON value; one that is not an object is stored as an empty object.
    if (!object.is_object()) object = nlohmann::json::object();
    if (object == before) return {};
    return FileSystem::writeAtomically(file_, object.dump(), 0600);
}

// `value` outlives the update. If writing fails after the edit ran, the value made there is
// returned; if the lock or folder failed first, `value` is still empty and is made afterwards.
std::string UserDefaults::stringOrStore(std::string_view key,
                                        const std::function<std::string()>& make) {
    std::string value;
    const auto stored = update([&](nlohmann::json& object) {
        const auto found = object.find(key);
        if (found != object.end() && found->is_string() && !found->get<std::string>().empty()) {
            value = found->get<std::string>();
            return;
        }
        value = make();
        object[std::string(key)] = value;
    });
    // Without a writable folder the value still serves this process.
    if (stored && value.empty()) value = make();
    return value;
}

}  // namespace Platform
