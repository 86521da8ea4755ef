#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace TestSupport {

// A private X server (Xvfb) on a display number it chooses, for one test's windows; stopped
// when this goes. `error()` says why it could not start.
class XvfbServer {
  public:
    XvfbServer() {
        // Xvfb picks a free display itself and writes its number to the pipe once it accepts
        // connections: tests that start servers at the same time never share one.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            error_ = "cannot make a pipe: " + std::string(std::strerror(errno));
            return;
        }
        std::string program = "Xvfb";
        std::string screen = "1024x768x24";
        std::string fd = "3";
        // -noreset: otherwise the server resets when its last client goes.
        char* argv[] = {program.data(),
                        const_cast<char*>("-displayfd"),
                        fd.data(),
                        const_cast<char*>("-screen"),
                        const_cast<char*>("0"),
                        screen.data(),
                        const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"),
                        const_cast<char*>("-noreset"),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            error_ = "cannot start Xvfb: " + std::string(std::strerror(spawned));
            pid_ = 0;
            return;
        }
        // Until it says its number; a guard against a hang, not a timing assertion.
        std::string number;
        pollfd entry{ready[0], POLLIN, 0};
        while (::poll(&entry, 1, 20000) > 0) {
            char c = 0;
            if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(ready[0]);
        if (number.empty()) {
            error_ = "Xvfb did not say its display number within 20 s";
            return;
        }
        display_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    const std::optional<std::string>& error() const { return error_; }

  private:
    std::string display_;
    pid_t pid_ = 0;
    std::optional<std::string> error_;
};

}  // namespace TestSupport
