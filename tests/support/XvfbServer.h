#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace TestSupport {

// A private X server (Xvfb) on the first free display number from 90, for one test's windows;
// stopped when this goes. `error()` says why it could not start.
class XvfbServer {
  public:
    XvfbServer() {
        for (int number = 90; number < 200; ++number) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            display_ = ":" + std::to_string(number);
            break;
        }
        if (display_.empty()) {
            error_ = "no free X display number between 90 and 199";
            return;
        }
        std::string program = "Xvfb";
        std::string screen = "1024x768x24";
        // -noreset: otherwise the server resets when its last client (the probe below) goes,
        // and refuses connections meanwhile.
        char* argv[] = {program.data(), display_.data(), const_cast<char*>("-screen"),
                        const_cast<char*>("0"), screen.data(), const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"), const_cast<char*>("-noreset"), nullptr};
        if (const int spawned = ::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv, environ);
            spawned != 0) {
            error_ = "cannot start Xvfb: " + std::string(std::strerror(spawned));
            pid_ = 0;
            return;
        }
        // Until it answers; a guard against a hang, not a timing assertion.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Display* probe = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(probe);
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                error_ = "Xvfb " + display_ + " exited with status " + std::to_string(status);
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "Xvfb " + display_ + " did not answer within 20 s";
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
