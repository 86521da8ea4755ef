// jalv, a real LV2 host, runs each plug-in on a private dummy JACK server: the signal passes
// sample for sample at JACK periods of 64, 512 and 4096 frames.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "JackClients.h"
#include "JackServer.h"
#include "KaldroBuildSettings.h"
#include "TemporaryDirectory.h"

namespace HostTesting {
namespace {

// jalv on a server, its standard input held open (it quits at end of input), stopped with
// the test.
class Jalv {
  public:
    Jalv(const std::string& server, const std::string& uri, const std::filesystem::path& home) {
        if (::pipe(input_) != 0) return;
        std::vector<std::string> args{"jalv", "-x", "-n", "kaldro-jalv", uri};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment{"JACK_DEFAULT_SERVER=" + server,
                                             "LV2_PATH=" KALDRO_LV2_PATH,
                                             "HOME=" + home.string(),
                                             "XDG_CONFIG_HOME=" + (home / "config").string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "KALDRO_MONITOR_CONTAINER=" + home.string()};
        std::vector<char*> env;
        for (auto& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_[0], 0);
        posix_spawn_file_actions_addclose(&actions, input_[1]);
        log_ = home / "jalv.log";
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, "jalv", &actions, nullptr, argv.data(), env.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input_[0]);
    }
    ~Jalv() {
        if (pid_ != 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(input_[1]);
    }
    Jalv(const Jalv&) = delete;
    Jalv& operator=(const Jalv&) = delete;
    bool started() const { return pid_ != 0; }
    // What jalv has said so far.
    std::string said() const {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

  private:
    pid_t pid_ = 0;
    int input_[2] = {-1, -1};
    std::filesystem::path log_;
};

class JalvTest : public ::testing::TestWithParam<int> {};

TEST_P(JalvTest, RunsEachPluginSampleForSample) {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const int period = GetParam();
    // Cycles of at least 10 ms: time enough for the graph on a busy machine.
    TestSupport::JackServer server(
        48000, period, std::max(10000, static_cast<int>(std::int64_t{period} * 1000000 / 48000)));
    ASSERT_FALSE(server.error()) << *server.error();
    TestSupport::TemporaryDirectory home;
    const struct Case {
        const char* uri;
        std::vector<std::string> inputs, outputs;
    } cases[] = {
        {Kaldro::LV2::stereoURI,
         {"kaldro-jalv:in_l", "kaldro-jalv:in_r"},
         {"kaldro-jalv:out_l", "kaldro-jalv:out_r"}},
        {Kaldro::LV2::monoURI, {"kaldro-jalv:in"}, {"kaldro-jalv:out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // jalv takes its client name exactly: the last one's must be gone from the server.
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
            return !hasPort(server.name(), "kaldro-jalv:out_l") &&
                   !hasPort(server.name(), "kaldro-jalv:out");
        })) << "the last jalv's client stayed on the server";
        Jalv jalv(server.name(), c.uri, home.path());
        ASSERT_TRUE(jalv.started()) << "cannot start jalv (is it installed?)";
        ASSERT_TRUE(
            within(std::chrono::seconds(30), [&] { return hasPort(server.name(), c.outputs[0]); }))
            << "jalv did not load the plug-in; it said:\n"
            << jalv.said();
        EXPECT_EQ(passesSampleForSample(server.name(), c.inputs, c.outputs), "")
            << "at period " << period;
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, JalvTest, ::testing::Values(64, 512, 4096));

}  // namespace
}  // namespace HostTesting
