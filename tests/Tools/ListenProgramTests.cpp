#include <arpa/inet.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>

#include "Display.h"
#include "JackServer.h"
#include "ListenFixture.h"
#include "ListenSession.h"
#include "Monitor/pairing/PairingTrustStore.h"

namespace ListenTesting {
namespace {

TEST_F(ListenProgramTest, PairsThenResumesAndWritesTheStreamSampleForSample) {
    const auto wav = (state.path() / "heard.wav").string();
    const auto where = "127.0.0.1:" + std::to_string(controlPort());
    const auto stats = state.path() / "stats.json";
    const auto first =
        listen({"--connect", where, "--wav", wav, "--duration", "3", "--stats", stats.string()},
               confirmOnPanel());
    ASSERT_EQ(first.exitCode, 0) << first.output;
    // The statistics at the end carry the levels heard (the signal is far above full scale).
    std::ifstream statsFile(stats);
    std::string statsLine;
    std::getline(statsFile, statsLine);
    EXPECT_NE(statsLine.find("\"levelL\": 1"), std::string::npos) << statsLine;
    EXPECT_NE(first.output.find("\"pairingCode\""), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("\"resumed\": false, \"securityVersion\": 2"), std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("{\"bye\": true}"), std::string::npos) << first.output;

    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    // After the silence before the first packet, every frame is the next one the plug-in
    // rendered, bit for bit, until the end.
    std::size_t i = 0;
    while (i < samples.size() / 2 && samples[2 * i] == 0) ++i;
    ASSERT_LT(i, samples.size() / 2) << "nothing was heard";
    const auto firstFrame = static_cast<std::uint64_t>((samples[2 * i] - 1) / 2);
    std::size_t heard = 0;
    for (std::size_t k = i; k < samples.size() / 2; ++k, ++heard) {
        const auto frame = firstFrame + (k - i);
        ASSERT_EQ(samples[2 * k], leftAt(frame)) << "frame " << k;
        ASSERT_EQ(samples[2 * k + 1], leftAt(frame) + 1) << "frame " << k;
    }
    EXPECT_GT(heard, 48000u) << "over a second of the mix";

    // The key was kept: no code the second time.
    confirmed = true;  // nobody is at the panel now
    const auto second = listen({"--connect", where, "--duration", "1", "--wav", wav});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(second.output.find("\"pairingCode\""), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("\"resumed\": true, \"securityVersion\": 2"), std::string::npos)
        << second.output;
}

TEST_F(ListenProgramTest, EveryWayItCannotListenEndsWithOneLineAndItsCode) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool rejectAtPanel;
        int exitCode;
        const char* says;
    } cases[] = {
        {"refused", {"--connect", "127.0.0.1:1"}, false, 1, "connection refused (POSIX 111)"},
        {"unknown host",
         {"--connect", "no-such-host.invalid:5000"},
         false,
         1,
         "cannot find the host"},
        {"bad address", {"--connect", "nonsense"}, false, 2, "HOST:PORT"},
        {"no such JACK server",
         {"--connect", "127.0.0.1:1", "--jack", "--jack-server", "kaldro-test-none"},
         false,
         1,
         "cannot reach the JACK server \"kaldro-test-none\""},
        {"unwritable recording",
         {"--connect", "127.0.0.1:1", "--wav", "/proc/kaldro/x.wav"},
         false,
         1,
         "cannot write /proc/kaldro/x.wav"},
        {"rejected",
         {"--connect", "127.0.0.1:" + std::to_string(controlPort())},
         true,
         3,
         "refused the pairing"},
    };
    for (auto& c : cases) {
        confirmed = false;
        if (std::find(c.arguments.begin(), c.arguments.end(), "--wav") == c.arguments.end())
            c.arguments.insert(c.arguments.end(), {"--wav", (state.path() / "x.wav").string()});
        const auto run =
            listen(c.arguments, c.rejectAtPanel ? confirmOnPanel(false) : std::function<void()>{});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.what << ": " << run.output;
        EXPECT_EQ(run.output.find("terminate"), std::string::npos) << c.what << ": " << run.output;
    }
}

// Every command's outcome reaches the listener: a session against the plug-in, in process,
// whose companion applies play and reports stop as not applied.
TEST_F(ListenProgramTest, EveryCommandsOutcomeIsReported) {
    using Action = Monitor::TransportCommand::Action;
    using Outcome = Monitor::TransportResult::Outcome;
    {
        std::lock_guard guard(answersLock);
        companionAnswers[Action::stop] = Outcome::notApplied;
    }
    std::mutex lock;
    std::vector<std::pair<Action, Outcome>> results;
    bool connected = false;
    KaldroListen::ListenSession::Events events;
    events.connected = [&](bool, std::int64_t) {
        std::lock_guard guard(lock);
        connected = true;
    };
    events.commandResult = [&](Action action, Outcome outcome) {
        std::lock_guard guard(lock);
        results.emplace_back(action, outcome);
    };
    KaldroListen::ListenSession::Options options;
    options.host = "127.0.0.1";
    options.port = controlPort();
    options.deviceID = "linux-commands";
    options.deviceName = "commands";
    options.codeConfirmed = true;
    options.ring = std::make_shared<Monitor::PlaybackRing>(1 << 15);
    auto session = KaldroListen::ListenSession::make(
        options, std::make_shared<Monitor::InMemoryPairingTrustStore>(), runtime, network, events);
    session->start();
    ASSERT_TRUE(eventually([&] {
        confirmOnPanel()();
        std::lock_guard guard(lock);
        return connected;
    }));
    session->command(Action::play);
    session->command(Action::stop);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return results.size() == 2;
    }));
    session->stop();
    std::lock_guard guard(lock);
    // Each its own outcome, in whichever order the companion answered.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::pair<Action, Outcome>>{
                           {Action::play, Outcome::done}, {Action::stop, Outcome::notApplied}}));
    EXPECT_EQ(KaldroListen::Display::outcomeText(Outcome::notApplied),
              "not applied: the DAW did not take it");
}

// Something that takes the connection and says nothing: given up on after --timeout, with a
// line that says so (no code was shown, so nobody failed to confirm one).
TEST_F(ListenProgramTest, ASilentPeerIsGivenUpOnAfterTheTimeout) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto run = listen({"--connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                             "--timeout", "1", "--wav", (state.path() / "x.wav").string()});
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("did not answer the pairing within 1 s"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("confirmed"), std::string::npos) << run.output;
    EXPECT_LT(took, std::chrono::seconds(8)) << "the connection's own limit is 10 s";
}

TEST_F(ListenProgramTest, AStreamThatStopsEndsTheRunWithItsCode) {
    const auto confirm = confirmOnPanel();
    std::optional<std::chrono::steady_clock::time_point> pairedAt;
    const auto run = listen({"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--wav",
                             (state.path() / "x.wav").string()},
                            [&] {
                                confirm();
                                if (confirmed && !pairedAt)
                                    pairedAt = std::chrono::steady_clock::now();
                                if (pairedAt && std::chrono::steady_clock::now() - *pairedAt >
                                                    std::chrono::seconds(2)) {
                                    silent = true;  // the host stops rendering
                                }
                            });
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("the audio stream stopped"), std::string::npos) << run.output;
}

// Through a JACK server (a dummy one, without a sound card): what JACK played, recorded as it
// played it, is the stream bit for bit and without a gap; at the shortest period JACK offers, a
// short one, and the long ones a desktop's sound server may use, which take more than the ring's
// 30 ms at once.
TEST_F(ListenProgramTest, PlaysThroughJackAndRecordsWhatItPlayed) {
    for (const int period : {64, 256, 2048, 4096}) {
        SCOPED_TRACE(period);
        TestSupport::JackServer jack(48000, period);
        ASSERT_FALSE(jack.error()) << *jack.error();
        confirmed = false;
        const auto wav = (state.path() / ("played-" + std::to_string(period) + ".wav")).string();
        const auto run =
            listen({"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--jack-server",
                    jack.name(), "--jack", "--wav", wav, "--duration", "3"},
                   confirmOnPanel());
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_GT(playedWithoutGap(wav), 48000u);
    }
}

// Frames of `file` (stereo float) and its sample rate.
std::pair<std::vector<float>, int> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return {samples, info.samplerate};
}

// Where the plug-in's signal first appears in `samples`, and for how many consecutive frames.
std::pair<std::size_t, std::size_t> firstRun(const std::vector<float>& samples) {
    std::size_t start = 0;
    while (start < samples.size() / 2 && samples[2 * start] == 0) ++start;
    std::size_t k = start;
    while (k + 1 < samples.size() / 2 && samples[2 * k + 2] == samples[2 * k] + 2 &&
           samples[2 * k + 3] == samples[2 * k + 2] + 1)
        ++k;
    return {start, k + 1 - start};
}

// The plug-in is activated again in the middle of a run: a new stream. Nothing recorded before
// is lost; a new sample rate goes into a new, numbered file.
TEST_F(ListenProgramTest, AStreamChangeKeepsWhatWasRecorded) {
    TestSupport::JackServer jack;
    ASSERT_FALSE(jack.error()) << *jack.error();
    struct Case {
        const char* what;
        bool throughJack;
        int newRate;
    } cases[] = {{"through JACK, same rate", true, 48000}, {"to a file, new rate", false, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reactivateAt = 0;
        const auto wav =
            (state.path() / (std::string(c.throughJack ? "jack" : "file") + ".wav")).string();
        std::vector<std::string> arguments{
            "--connect", "127.0.0.1:" + std::to_string(controlPort()), "--wav", wav, "--duration",
            "5"};
        if (c.throughJack)
            arguments.insert(arguments.end(), {"--jack-server", jack.name(), "--jack"});
        const auto confirm = confirmOnPanel();
        bool changed = false;
        const auto run = listen(arguments, [&] {
            confirm();
            // After two seconds of statistics, as a host changing its buffer or rate.
            if (changed) return;
            const auto text = outputSoFar();
            std::size_t lines = 0;
            for (auto at = text.find("bufferedMilliseconds"); at != std::string::npos;
                 at = text.find("bufferedMilliseconds", at + 1))
                ++lines;
            if (lines >= 2) {
                reactivateAt = c.newRate;
                changed = true;
            }
        });
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_TRUE(changed);
        const auto [first, firstRate] = readWav(wav);
        EXPECT_EQ(firstRate, 48000);
        // The part before the change is there from its start, bit for bit.
        const auto [start, length] = firstRun(first);
        EXPECT_LT(start, 48000u * 3 / 2) << "the file begins with what was heard first";
        EXPECT_GT(length, 48000u) << "over a second before the change";
        const auto second = state.path() / "file-2.wav";
        if (c.throughJack) {
            EXPECT_EQ(run.output.find("\"recording\""), std::string::npos) << run.output;
        } else {
            EXPECT_NE(run.output.find("file-2.wav"), std::string::npos) << run.output;
            const auto [after, afterRate] = readWav(second.string());
            EXPECT_EQ(afterRate, 44100);
            EXPECT_GT(firstRun(after).second, 44100u) << "over a second after the change";
        }
    }
}

// A disk that fills while recording ends the run with one line and the output code, and what
// was written stays a file every reader opens. The program runs in a mount namespace of its
// own on a 256 KiB tmpfs (under a second of audio); the file is copied out as it ends.
TEST_F(ListenProgramTest, AFullDiskEndsTheRunAndKeepsAReadableFile) {
    const auto tiny = state.path() / "tiny";
    const auto kept = state.path() / "kept.wav";
    std::filesystem::create_directories(tiny);
    wrapper = {"unshare",
               "--mount",
               "--propagation",
               "private",
               "--",
               "sh",
               "-c",
               "mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 99; \"$@\"; code=$?; "
               "cp \"$0/mix.wav\" " +
                   kept.string() + "; exit $code",
               tiny.string()};
    const auto run = listen({"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--wav",
                             (tiny / "mix.wav").string(), "--duration", "20"},
                            confirmOnPanel());
    ASSERT_NE(run.exitCode, 99) << "cannot mount a tmpfs: " << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("cannot write " + (tiny / "mix.wav").string()), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("{\"bye\": true}"), std::string::npos) << run.output;
    const auto [samples, rate] = readWav(kept.string());
    EXPECT_EQ(rate, 48000);
    EXPECT_GT(samples.size(), 48000u / 4) << "what fitted on the disk was kept";
}

TEST_F(ListenProgramTest, AnInterruptUnsubscribesSaysByeAndExitsZero) {
    const auto confirm = confirmOnPanel();
    bool interrupted = false;
    const auto run = listen(
        {"--connect", "127.0.0.1:" + std::to_string(controlPort()), "--wav",
         (state.path() / "x.wav").string()},
        [&] {
            confirm();
            // Once statistics flow, as a user pressing Ctrl-C.
            if (!interrupted && outputSoFar().find("bufferedMilliseconds") != std::string::npos) {
                kill(running, SIGINT);
                interrupted = true;
            }
        });
    // The unsubscribe came before "bye", while the plug-in still held the key: the sender has
    // let the subscriber go by the time the program has left, and refused nothing.
    const auto stats = unit->link().senderStats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->subscribers, 0);
    EXPECT_EQ(stats->rejectedSubscriptions, 0u);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("{\"bye\": true}"), std::string::npos) << run.output;
    // It said "bye": the plug-in lets the phone go at once rather than after its silence limit.
    EXPECT_TRUE(eventually([&] { return unit->link().host()->snapshot().peers.empty(); },
                           std::chrono::seconds(3)));
}

}  // namespace
}  // namespace ListenTesting
