#pragma once

// A private desktop sound server without a sound card for one test: a PipeWire daemon whose
// graph a null sink drives (scripts/lib/pipewire-null-sink.conf), and WirePlumber (on a D-Bus
// session of its own) linking streams to it as on a desktop. Both run in a runtime directory of
// their own; clients reach them by `XDG_RUNTIME_DIR`, which `environment` sets for this process
// while the server lives.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TemporaryDirectory.h"

extern char** environ;

namespace TestSupport {

class PipeWireServer {
  public:
    PipeWireServer() {
        const auto root = directory_.path();
        const auto runtime = (root / "run").string();
        ::mkdir(runtime.c_str(), 0700);
        // Ours alone: neither the user's server nor their session manager's settings and state.
        setVariable("XDG_RUNTIME_DIR", runtime);
        setVariable("XDG_CONFIG_HOME", (root / "config").string());
        setVariable("XDG_STATE_HOME", (root / "state").string());
        setVariable("PIPEWIRE_RUNTIME_DIR", std::nullopt);
        setVariable("PIPEWIRE_REMOTE", std::nullopt);
        const auto daemonLog = (root / "pipewire.log").string();
        const auto managerLog = (root / "wireplumber.log").string();
        if (!(daemon_ = spawn({"pipewire", "-c", KALDRO_PIPEWIRE_CONF}, daemonLog))) {
            error_ = "cannot start pipewire (is the pipewire package installed?)";
            return;
        }
        if (!waitUntil(daemon_,
                       [&] { return run("pw-link -i").find("null-sink:playback_FL") != npos; })) {
            error_ = "pipewire did not offer its null sink within 10 s: " + tail(daemonLog);
            return;
        }
        if (!(manager_ = spawn({"dbus-run-session", "--", "wireplumber"}, managerLog))) {
            error_ = "cannot start wireplumber under dbus-run-session";
            return;
        }
        if (!waitUntil(manager_,
                       [&] { return run("pw-cli ls Client").find("WirePlumber") != npos; }))
            error_ = "wireplumber did not join the server within 10 s: " + tail(managerLog);
    }
    ~PipeWireServer() {
        stop();
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // Ends the server as a desktop session's end would, while its clients run.
    void stop() {
        end(manager_);
        end(daemon_);
    }
    // Why it is not running, if it is not.
    const std::optional<std::string>& error() const { return error_; }
    // The graph's quantum from now on, as a desktop's settings would force it.
    bool forceQuantum(int frames) {
        run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames));
        return waitUntil(daemon_, [&] {
            return run("pw-metadata -n settings 0 clock.force-quantum")
                       .find("value:'" + std::to_string(frames) + "'") != npos;
        });
    }
    // The sample rate PipeWire negotiated with the node named `node`, if it has one.
    static std::optional<int> formatRate(const std::string& node) {
        const auto dump = nlohmann::json::parse(run("pw-dump"), nullptr, false);
        if (!dump.is_array()) return std::nullopt;
        for (const auto& object : dump) {
            const auto info = object.value("info", nlohmann::json::object());
            if (!info.is_object() ||
                info.value("props", nlohmann::json::object()).value("node.name", "") != node)
                continue;
            const auto format = info.value("params", nlohmann::json::object())
                                    .value("Format", nlohmann::json::array());
            if (format.is_array() && !format.empty() && format[0].contains("rate"))
                return format[0]["rate"].get<int>();
        }
        return std::nullopt;
    }
    // A shell command's standard output, run against this server.
    static std::string run(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(("timeout 5 " + command + " 2>/dev/null").c_str(), "r")) {
            std::array<char, 4096> chunk{};
            while (const auto got = std::fread(chunk.data(), 1, chunk.size(), pipe))
                out.append(chunk.data(), got);
            ::pclose(pipe);
        }
        return out;
    }

  private:
    static constexpr auto npos = std::string::npos;

    void setVariable(const std::string& name, const std::optional<std::string>& value) {
        const char* was = std::getenv(name.c_str());
        saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    // The last lines a daemon wrote.
    static std::string tail(const std::string& log) {
        const auto said = run("tail -n 3 '" + log + "'");
        return said.empty() ? "it said nothing" : said;
    }

    // Until `done`, for 10 s at most, while `process` runs.
    template <typename Done>
    static bool waitUntil(pid_t process, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            int status = 0;
            if (std::chrono::steady_clock::now() > deadline ||
                ::waitpid(process, &status, WNOHANG) == process)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A process group of its own, so that ending it ends what it started.
    static pid_t spawn(std::vector<std::string> args, const std::string& log) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = 0;
        const int spawned =
            posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : 0;
    }

    static void end(pid_t& pid) {
        if (pid == 0) return;
        ::kill(-pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid, SIGKILL);  // anything of its group left behind
        pid = 0;
    }

    TemporaryDirectory directory_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<std::string> error_;
    pid_t daemon_ = 0, manager_ = 0;
};

}  // namespace TestSupport
