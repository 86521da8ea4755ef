#pragma once

// A private JACK server without a sound card for one test: `jackd -d dummy` under its own
// name, started by the fixture and stopped with it. Clients reach it by that name.

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

class JackServer {
  public:
    // `cycleMicroseconds`: how long the dummy driver waits between cycles; absent for real
    // time (one period). Longer leaves the graph time to finish on a busy machine, where tests
    // that compare audio must not lose a cycle.
    // `name`: absent for one of this test process's own. A server that is stopped while a
    // client is connected needs a name that the next run uses again: JACK keeps its slot in the
    // machine-wide registry until a server of that name starts, and it has 8.
    explicit JackServer(int sampleRate = 48000, int period = 256,
                        std::optional<int> cycleMicroseconds = std::nullopt,
                        std::optional<std::string> name = std::nullopt)
        : name_(name ? *name
                     : "kaldro-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(serial())) {
        std::vector<std::string> args{"jackd", "-n",
                                      name_,   "-r",
                                      "-d",    "dummy",
                                      "-r",    std::to_string(sampleRate),
                                      "-p",    std::to_string(period)};
        if (cycleMicroseconds) {
            args.push_back("-w");
            args.push_back(std::to_string(*cycleMicroseconds));
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            error_ = "cannot start jackd (is jackd2 installed?)";
            pid_ = 0;
            return;
        }
        // Until a client can reach it; a guard against a server that never comes up.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            jack_status_t status{};
            if (auto* probe =
                    jack_client_open("probe", JackOptions(JackNoStartServer | JackServerName),
                                     &status, name_.c_str())) {
                jack_client_close(probe);
                return;
            }
            int exited = 0;
            if (::waitpid(pid_, &exited, WNOHANG) == pid_) {
                pid_ = 0;
                error_ = "jackd exited at once";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "jackd did not answer within 10 s";
    }
    ~JackServer() { stop(); }
    // Ends the server as a user would, while its clients run; killed if it takes over 10 s.
    void stop() { end(SIGTERM); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    // Why it is not running, if it is not.
    const std::optional<std::string>& error() const { return error_; }

  private:
    // Servers of one test process each have a name of their own.
    static int serial() {
        static std::atomic<int> made{0};
        return ++made;
    }

    void end(int signal) {
        if (pid_ == 0) return;
        ::kill(pid_, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
    }

    std::string name_;
    pid_t pid_ = 0;
    std::optional<std::string> error_;
};

}  // namespace TestSupport
