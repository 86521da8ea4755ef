// Every program follows one convention on its command line: --version, and a mistake in the
// arguments told in one line that starts with the program's name, with exit code 2.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Display.h"
#include "KaldroBuildSettings.h"
#include "TemporaryDirectory.h"

// posix_spawn is handed the environment explicitly, and POSIX leaves this declaration to the
// program.
extern char** environ;

namespace {

// The exit code stays -1 when the program could not be started, and is also -1 when a signal ended
// it.
struct Ran {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs args[0], a path that is not searched for in PATH, and waits for its end. The output goes to
// a file and not a pipe, so a program that writes a lot cannot block while nobody reads. The argv
// pointers lead into `args`, which must stay unchanged until the spawn.
Ran run(std::vector<std::string> args) {
    const TestSupport::TemporaryDirectory dir;
    const auto out = dir.path() / "out";
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters: descriptor 1 is already the file, so 2 becomes a copy of it. Both share
    // one file position and append to each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A program that reads its input meets the end at once and does not wait for the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    Ran ran;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ADD_FAILURE() << "cannot start " << args[0];
        return ran;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    ran.output = text.str();
    return ran;
}

TEST(CommandLine, EveryProgramSaysItsVersionAndRefusesABadArgumentWithCodeTwo) {
    // `mistake` is put after the path, and `says` is a piece of the message expected for it. The
    // value 1e400 is too large for a double and must still be refused with the allowed range.
    const struct Program {
        const char* name;
        const char* path;
        std::vector<std::string> mistake;
        const char* says;
    } programs[] = {
        {"kaldro-monitor-jack", KALDRO_MONITOR_JACK_PATH, {"--no-such-option"}, "--no-such-option"},
        {"kaldro-listen",
         KALDRO_LISTEN_PATH,
         {"--timeout", "0"},
         "\"0\" is not a number from 0.1 to 3600"},
        {"kaldro-listen", KALDRO_LISTEN_PATH, {"--latency", "1e400"}, "from 5 to 250"},
        {"kaldro-listen", KALDRO_LISTEN_PATH, {"--duration", "-1"}, "from 0 to"},
        {"kaldro-listen", KALDRO_LISTEN_PATH, {"--connect", "127.0.0.1:70000"}, "kaldro-listen: "},
        {"kaldro-panel", KALDRO_PANEL_PATH, {}, "state is required"},
        {"kaldro-udp-relay",
         KALDRO_RELAY_PATH,
         {"--to", "127.0.0.1:9", "--loss", "1.5"},
         "\"1.5\" is not a number from 0 to 1"},
        {"kaldro-udp-relay",
         KALDRO_RELAY_PATH,
         {"--to", "127.0.0.1:9", "--listen", "70000"},
         "from 0 to 65535"},
        {"kaldro-companion", KALDRO_COMPANION_PATH, {"--idle-exit", "x"}, "\"x\" is not a number"},
        {"kaldro-demo-player", KALDRO_DEMO_PLAYER_PATH, {"dance"}, "kaldro-demo-player: "},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const auto version = run({program.path, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        // Compared whole: as both streams are captured, a stray warning on standard error would
        // fail here too.
        EXPECT_EQ(version.output,
                  std::string(program.name) + " " + Kaldro::BuildSettings::version + "\n");
        std::vector<std::string> args{program.path};
        args.insert(args.end(), program.mistake.begin(), program.mistake.end());
        const auto wrong = run(args);
        EXPECT_EQ(wrong.exitCode, 2) << wrong.output;
        // With a start position of 0, rfind can match only at the beginning, so this means "starts
        // with".
        EXPECT_EQ(wrong.output.rfind(std::string(program.name) + ": ", 0), 0u) << wrong.output;
        EXPECT_NE(wrong.output.find(program.says), std::string::npos) << wrong.output;
        // Exactly one line break: the message is one finished line with no usage text after it.
        EXPECT_EQ(std::count(wrong.output.begin(), wrong.output.end(), '\n'), 1) << wrong.output;
        const auto help = run({program.path, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_NE(help.output.find("Exit codes:\n  0  done\n  1  "), std::string::npos)
            << help.output;
    }
}

// Written to a pipe or a file, the listener's text carries no terminal escapes.
TEST(CommandLine, TheListenersTextOutsideATerminalHasNoEscapes) {
    testing::internal::CaptureStdout();
    {
        KaldroListen::Display display(false, false);
        display.showCode("123456");
        display.note("a note");
        KaldroListen::ListenSession::View view;
        view.stream = Monitor::StreamInfo{};
        view.stream->sampleRate = 48000;
        // The same frame is drawn twice, so the text for redrawing over an earlier frame is
        // covered as well.
        display.frame(view, {0.5f, 0.25f});
        display.frame(view, {0.5f, 0.25f});
        display.bye();
    }
    const auto text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The code is shown in groups of three digits: 123456 becomes "123 456".
    EXPECT_NE(text.find("123 456"), std::string::npos) << text;
}

}  // namespace
