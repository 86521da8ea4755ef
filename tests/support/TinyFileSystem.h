#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace TestSupport {

// A small tmpfs that only this process sees (its own mount namespace), so a test can fill a
// real file system until writes fail with ENOSPC, and free it again. Leaving the shared mount
// namespace needs a process without other threads, so make it first thing in a test, and
// CAP_SYS_ADMIN (the tests run as root). Unmounted when it goes.
class TinyFileSystem {
  public:
    static tl::expected<std::unique_ptr<TinyFileSystem>, std::string> mount(std::size_t bytes) {
        const auto fail = [](const char* what) {
            return tl::unexpected(std::string(what) + ": " + std::strerror(errno) +
                                  " (needs root and a process without other threads)");
        };
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("making / private");
        char pattern[] = "/tmp/kaldro-tinyfs.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return fail("mkdtemp");
        const auto options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            const auto error = fail("mounting a tmpfs");
            ::rmdir(pattern);
            return error;
        }
        return std::unique_ptr<TinyFileSystem>(new TinyFileSystem(pattern));
    }

    ~TinyFileSystem() {
        ::umount2(root_.c_str(), MNT_DETACH);
        ::rmdir(root_.c_str());
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Takes every free byte with a filler file; true once a write failed with ENOSPC.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        const std::vector<char> block(4096, 'x');
        bool full = false;
        while (true) {
            const auto written = ::write(fd, block.data(), block.size());
            if (written < 0) full = errno == ENOSPC;
            if (written <= 0) break;
        }
        ::close(fd);
        return full;
    }
    // Gives the filler's space back.
    void free() { ::unlink(filler().c_str()); }

  private:
    explicit TinyFileSystem(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path filler() const { return root_ / ".filler"; }

    std::filesystem::path root_;
};

}  // namespace TestSupport
