// kaldro-listen on the desktop's own sound server: a private PipeWire daemon driven by a null
// sink, with WirePlumber linking the listener's stream to it as on a desktop.

#include "ListenFixture.h"
#include "PipeWireServer.h"

namespace ListenTesting {
namespace {

// What PipeWire played, recorded as it played it, is the stream bit for bit and without a gap,
// at the graph's smallest usual quantum and at the longest a desktop forces; the quantum
// changes between runs on one server, as a desktop's settings change it.
TEST_F(ListenProgramTest, PlaysThroughPipeWireAtEveryQuantumWithoutAGap) {
    TestSupport::PipeWireServer pipewire;
    ASSERT_FALSE(pipewire.error()) << *pipewire.error();
    for (const int quantum : {64, 256, 1024, 2048}) {
        SCOPED_TRACE(quantum);
        ASSERT_TRUE(pipewire.forceQuantum(quantum));
        confirmed = false;
        const auto wav = (state.path() / ("played-" + std::to_string(quantum) + ".wav")).string();
        const auto run = listen({"--connect", "127.0.0.1:" + std::to_string(controlPort()),
                                 "--pipewire", "--wav", wav, "--duration", "3"},
                                confirmOnPanel());
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_GT(playedWithoutGap(wav), 48000u) << run.output;
        // The graph really ran at that quantum, and the listener knew it.
        EXPECT_NE(run.output.find("\"periodFrames\": " + std::to_string(quantum) + ","),
                  std::string::npos)
            << run.output;
    }
}

// The host changes its rate while the listener plays: the new stream plays at its own rate
// (PipeWire converts it to the graph's), not at the wrong speed.
TEST_F(ListenProgramTest, PlaysANewStreamAtItsOwnRate) {
    TestSupport::PipeWireServer pipewire;
    ASSERT_FALSE(pipewire.error()) << *pipewire.error();
    const auto confirm = confirmOnPanel();
    bool changed = false;
    std::optional<int> rate;
    const auto run =
        listen({"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--duration", "5"}, [&] {
            confirm();
            if (changed) {
                if (rate != 44100) rate = TestSupport::PipeWireServer::formatRate("kaldro-listen");
                return;
            }
            const auto text = outputSoFar();
            if (text.find("bufferedMilliseconds") != std::string::npos &&
                text.find("bufferedMilliseconds") != text.rfind("bufferedMilliseconds")) {
                reactivateAt = 44100;
                changed = true;
            }
        });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(changed);
    EXPECT_EQ(rate, 44100) << run.output;
    EXPECT_EQ(run.output.find("wrong speed"), std::string::npos) << run.output;
}

// Without --wav the desktop's server is where it plays; one that is not there, or that goes
// away while it plays, is said in one line with the output trouble's code.
TEST_F(ListenProgramTest, PlaysOnTheDesktopsServerByDefaultAndSaysWhenThereIsNone) {
    {
        TestSupport::PipeWireServer pipewire;
        ASSERT_FALSE(pipewire.error()) << *pipewire.error();
        const auto confirm = confirmOnPanel();
        const auto run = listen(
            {"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--duration", "20"}, [&] {
                confirm();
                if (outputSoFar().find("\"packets\"") != std::string::npos) pipewire.stop();
            });
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("kaldro-listen: the PipeWire server went away"),
                  std::string::npos)
            << run.output;
    }
    // A runtime directory where no server listens.
    const auto nowhere = state.path() / "no-server";
    std::filesystem::create_directories(nowhere);
    const std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", nowhere.c_str(), 1);
    const auto run = listen({"--connect", "127.0.0.1:" + std::to_string(controlPort())});
    if (saved.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
    else
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("kaldro-listen: cannot reach the desktop's sound server"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace ListenTesting
