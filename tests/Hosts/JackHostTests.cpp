// The audio unit as a JACK client on a private dummy JACK server: in process with its link on
// virtual time, and as the kaldro-monitor-jack program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "JackClients.h"
#include "JackHost.h"
#include "JackServer.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LV2Fixture.h"
#include "LinkWorld.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/foundation/WallClock.h"
#include "TemporaryDirectory.h"

extern char** environ;

namespace HostTesting {
namespace {

using namespace std::chrono_literals;

TEST(JackTransport, PositionsCountBarsAndBeatsFromZeroAndOnlyFromATimebaseMaster) {
    jack_position_t bbt{};
    bbt.frame = 96000;
    bbt.valid = JackPositionBBT;
    bbt.bar = 3;
    bbt.beat = 2;
    bbt.tick = 960;
    bbt.ticks_per_beat = 1920;
    bbt.beats_per_bar = 6;
    bbt.beat_type = 8;
    bbt.beats_per_minute = 140;
    auto p = KaldroHosts::positionFromJack(bbt, JackTransportRolling);
    EXPECT_EQ(p.frame, 96000);
    EXPECT_EQ(p.speed, 1);
    EXPECT_EQ(p.bar, 2);
    EXPECT_EQ(p.barBeat, 1.5);
    EXPECT_EQ(p.beatsPerBar, 6);
    EXPECT_EQ(p.beatUnit, 8);
    EXPECT_EQ(p.beatsPerMinute, 140);

    for (const auto state : {JackTransportStopped, JackTransportStarting}) {
        EXPECT_EQ(KaldroHosts::positionFromJack(bbt, state).speed, 0);
    }
    jack_position_t odd = bbt;
    odd.beat_type = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(KaldroHosts::positionFromJack(odd, JackTransportRolling).beatUnit);
    // No timebase master, or one that gives no ticks per beat: no bars and beats to believe.
    jack_position_t noMaster = bbt, noTicks = bbt;
    noMaster.valid = jack_position_bits_t{};
    noTicks.ticks_per_beat = 0;
    for (const auto& frameOnly : {noMaster, noTicks}) {
        p = KaldroHosts::positionFromJack(frameOnly, JackTransportRolling);
        EXPECT_FALSE(p.bar || p.barBeat || p.beatsPerMinute || p.beatsPerBar || p.beatUnit);
        EXPECT_EQ(p.frame, 96000);
    }
}

class JackHostTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
    }
};

TEST_P(JackHostTest, PassesToneSampleForSampleAndTheTransportReachesTheTap) {
    const int period = GetParam();
    // Cycles of at least 10 ms: time enough for the graph on a busy machine.
    TestSupport::JackServer server(
        48000, period, std::max(10000, static_cast<int>(std::int64_t{period} * 1000000 / 48000)));
    ASSERT_FALSE(server.error()) << *server.error();
    TestSupport::LinkWorld world;
    KaldroHosts::JackHost::Options options;
    options.server = server.name();
    auto host = KaldroHosts::JackHost::open(options, world.collaborators());
    ASSERT_TRUE(host) << host.error();

    // A timebase master's bars and beats, then a locate and a start.
    TestClient master(server.name(), "master", TestClient::Role::sink, 0);
    ASSERT_TRUE(master.open());
    jack_set_timebase_callback(
        master.client(), 0,
        [](jack_transport_state_t, jack_nframes_t, jack_position_t* position, int, void*) {
            position->valid = JackPositionBBT;
            position->bar = 3;
            position->beat = 2;
            position->tick = 0;
            position->ticks_per_beat = 1920;
            position->beats_per_bar = 3;
            position->beat_type = 8;
            position->beats_per_minute = 96;
        },
        nullptr);
    jack_transport_locate(master.client(), 96000);
    jack_transport_start(master.client());

    const auto passed =
        passesSampleForSample(server.name(), {(*host)->portName("in_l"), (*host)->portName("in_r")},
                              {(*host)->portName("out_l"), (*host)->portName("out_r")});
    EXPECT_EQ(passed, "") << "at period " << period;

    auto& tap = *(*host)->controller()->audioUnit()->tap();
    ASSERT_TRUE(within(10s, [&] {
        const auto latest = tap.latest();
        return latest && latest->isPlaying && latest->song >= 96000;
    }));
    const auto latest = *tap.latest();
    EXPECT_EQ(latest.tempo, 96);
    EXPECT_EQ(latest.numerator, 3);
    EXPECT_EQ(latest.denominator, 8);
    bool located = false;
    for (const auto& event : tap.drain()) located = located || (event.song == 96000);
    EXPECT_TRUE(located) << "no transport event at the located position";

    host->reset();
    world.runtime->runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Periods, JackHostTest, ::testing::Values(64, 512, 4096));

// MARK: the program

struct Program {
    pid_t pid = 0;
    std::string log;  // its standard error; standard output goes beside it, to stdout.log
};

// `executable` with `args` (its name first), its errors to a log, its home in `home`.
Program run(std::vector<std::string> args, const std::filesystem::path& home) {
    Program program;
    program.log = (home / "out.log").string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{
        "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(), "KALDRO_MONITOR_CONTAINER=" + home.string()};
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, program.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 1, (home / "stdout.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&program.pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return program;
}

Program start(const std::vector<std::string>& arguments, const std::string& server,
              const std::filesystem::path& home) {
    std::vector<std::string> args{KALDRO_MONITOR_JACK_PATH, "--server", server};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return run(std::move(args), home);
}

// The exit code, or −1 if it did not end within the limit (then it is killed).
int exitCode(const Program& program, std::chrono::seconds limit) {
    int status = 0;
    if (!within(limit, [&] { return ::waitpid(program.pid, &status, WNOHANG) == program.pid; })) {
        ::kill(program.pid, SIGKILL);
        ::waitpid(program.pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string said(const Program& program) {
    std::ifstream file(program.log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the program wrote on its standard output so far.
std::string told(const Program& program) {
    std::ifstream file(std::filesystem::path(program.log).parent_path() / "stdout.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Run by hand, it says where phones find it: its port, and why it is not announced when its
// companion cannot be started (this build's binary lies in no companion bundle).
TEST(JackProgram, SaysItsPortAndWhyItIsNotAnnounced) {
    using namespace std::chrono_literals;
    TestSupport::JackServer server;
    ASSERT_FALSE(server.error()) << *server.error();
    const TestSupport::TemporaryDirectory home;
    const auto program = start({}, server.name(), home.path());
    EXPECT_TRUE(within(20s,
                       [&] {
                           return told(program).find(
                                      "not announced: the companion could not be started") !=
                                  std::string::npos;
                       }))
        << told(program) << said(program);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(exitCode(program, 20s), 0);
    const auto lines = told(program);
    EXPECT_NE(lines.find("kaldro-monitor-jack: listening on TCP port "), std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << "each said once: " << lines;
}

// The demo's player, as the JACK host, ends with one line when its server goes.
TEST(JackProgram, TheDemoPlayerEndsWithOneLineWhenTheServerGoes) {
    using namespace std::chrono_literals;
    const TestSupport::TemporaryDirectory home;
    const auto loop = (home.path() / "loop.wav").string();
    ASSERT_EQ(exitCode(run({KALDRO_DEMO_PLAYER_PATH, "write", loop}, home.path()), 60s), 0);
    TestSupport::JackServer going(48000, 256, std::nullopt, "kaldro-test-player-stopped");
    ASSERT_FALSE(going.error()) << *going.error();
    const auto program =
        run({KALDRO_DEMO_PLAYER_PATH, "play", loop, "--server", going.name()}, home.path());
    ASSERT_TRUE(within(20s, [&] { return hasPort(going.name(), "kaldro-demo-player:out_l"); }));
    going.stop();
    EXPECT_EQ(exitCode(program, 20s), 1);
    EXPECT_EQ(said(program), "kaldro-demo-player: the JACK server went away\n");
}

// The names of the threads of `pid`, its main one aside, that do not block SIGINT and SIGTERM.
std::vector<std::string> threadsTakingStopSignals(pid_t pid) {
    std::vector<std::string> taking;
    const auto main = std::to_string(pid);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / main / "task", error)) {
        if (task.path().filename() == main) continue;
        std::ifstream status(task.path() / "status");
        std::string line, name;
        unsigned long long blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(6);
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        const auto bit = [](int signal) { return 1ULL << (signal - 1); };
        if ((blocked & bit(SIGINT)) == 0 || (blocked & bit(SIGTERM)) == 0) taking.push_back(name);
    }
    return taking;
}

TEST(JackProgram, EndsCleanlyOnSignalsAndWithOneLineWhenTheServerGoes) {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    TestSupport::TemporaryDirectory home;
    TestSupport::JackServer server;
    ASSERT_FALSE(server.error()) << *server.error();

    for (const int signal : {SIGINT, SIGTERM}) {
        const auto program =
            start({"--connect", "out_l=system:playback_1"}, server.name(), home.path());
        ASSERT_TRUE(within(20s, [&] { return hasPort(server.name(), "kaldro-monitor:in_l"); }));
        // Only the main thread takes them: never JACK's process thread in its callback.
        EXPECT_EQ(threadsTakingStopSignals(program.pid), std::vector<std::string>{});
        ::kill(program.pid, signal);
        EXPECT_EQ(exitCode(program, 20s), 0) << said(program);
        EXPECT_EQ(said(program), "");
    }

    const struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* line;
    } mistakes[] = {
        {{"--connect", "in_l=nobody:here"},
         1,
         "kaldro-monitor-jack: cannot connect in_l to \"nobody:here\"\n"},
        {{"--connect", "in_x=system:capture_1"},
         1,
         "kaldro-monitor-jack: no port \"in_x\": ours are in_l, in_r, out_l, out_r\n"},
        {{"--connect", "in_l"},
         2,
         "kaldro-monitor-jack: --connect wants OURPORT=THEIRPORT, not \"in_l\"\n"},
    };
    for (const auto& mistake : mistakes) {
        const auto program = start(mistake.arguments, server.name(), home.path());
        EXPECT_EQ(exitCode(program, 20s), mistake.code);
        EXPECT_EQ(said(program), mistake.line);
    }

    {
        // A name used again by every run: a server that ends under a client keeps its slot in
        // JACK's registry until one of the same name starts.
        TestSupport::JackServer going(48000, 256, std::nullopt, "kaldro-test-stopped");
        ASSERT_FALSE(going.error()) << *going.error();
        const auto program = start({}, going.name(), home.path());
        ASSERT_TRUE(within(20s, [&] { return hasPort(going.name(), "kaldro-monitor:in_l"); }));
        // Its ports show before it is active; a render noted in its entry shows it is.
        ASSERT_TRUE(within(20s, [&] {
            const auto instances = Monitor::MonitorRegistry::readInstances(
                home.path() / "Monitor", Platform::wallClockNow());
            return std::any_of(instances.begin(), instances.end(), [](const auto& instance) {
                return instance.lastRenderAt.has_value();
            });
        }));
        going.stop();
        EXPECT_EQ(exitCode(program, 20s), 1);
        EXPECT_EQ(said(program), "kaldro-monitor-jack: the JACK server went away\n");
    }
    // Each run's link stopped before the program ended: no entry is left in the registry.
    std::error_code error;
    const auto entries = std::distance(
        std::filesystem::directory_iterator(home.path() / "Monitor" / "instances", error),
        std::filesystem::directory_iterator());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(entries, 0);

    server.stop();
    const auto missing = start({}, server.name(), home.path());
    EXPECT_EQ(exitCode(missing, 20s), 1);
    EXPECT_EQ(said(missing), "kaldro-monitor-jack: cannot reach the JACK server \"" +
                                 server.name() + "\": is it running?\n");
}

}  // namespace
}  // namespace HostTesting
