#pragma once

// kaldro-listen against the whole plug-in on loopback: real host, sender, threads and sockets.
// The program runs as a child process; the test plays the musician at the plug-in's panel.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "FakeCompanion.h"
#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "LinkWorld.h"
#include "Platform/audiounit/AUTestHost.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/WallClock.h"
#include "Platform/network/AsioNetwork.h"
#include "TemporaryDirectory.h"
#include "UdpPeer.h"

extern char** environ;

namespace ListenTesting {

using Platform::AUTestHost;
using TestSupport::eventually;

// Every frame's samples name it: left = 2f + 1, right = 2f + 2, exact in a float.
inline float leftAt(std::uint64_t frame) {
    return static_cast<float>((frame % 4000000) * 2 + 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool underSanitizer = true;
#else
inline constexpr bool underSanitizer = false;
#endif

// Checks that `path` (a stereo float WAV of what an output played) holds the plug-in's frames
// without a gap from the first to the last it played, at `rate`; how many it played.
inline std::size_t playedWithoutGap(const std::string& path, int rate = 48000) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return 0;
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(info.samplerate, rate);
    const std::size_t frames = samples.size() / 2;
    std::size_t first = 0, last = frames;
    while (first < frames && samples[2 * first] == 0) ++first;
    while (last > first && samples[2 * (last - 1)] == 0) --last;
    if (first == frames) {
        ADD_FAILURE() << "nothing was played";
        return 0;
    }
    const auto firstFrame = static_cast<std::uint64_t>((samples[2 * first] - 1) / 2);
    std::uint64_t next = firstFrame;
    for (std::size_t k = first; k < last; ++k) {
        // Under a sanitizer's slowdown a late cycle may play silence; what the test asks there
        // is that every frame heard comes in order, bit for bit.
        if (underSanitizer && samples[2 * k] == 0) continue;
        const float expected = leftAt(next++);
        if (samples[2 * k] != expected || samples[2 * k + 1] != expected + 1) {
            ADD_FAILURE() << "frame " << k - first << " of what was played is " << samples[2 * k]
                          << ", not " << expected << (samples[2 * k] == 0 ? " (a gap)" : "");
            return 0;
        }
    }
    return last - first;
}

struct Outcome {
    int exitCode = -1;
    std::string output;
};

class ListenProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto collaborators = world.collaborators();
        collaborators.runtime = runtime;
        collaborators.network = network;
        auto made = KALDROMonitorAU::MonitorAudioUnit::make(
            {Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
            Platform::AudioComponentInstantiationOptionsNone, collaborators);
        ASSERT_TRUE(made);
        unit = std::move(*made);
        host = std::make_unique<AUTestHost>(*unit);
        host->setLayout(AUTestHost::stereoNonInterleaved());
        ASSERT_TRUE(host->setFormat(*Platform::AudioFormat::standard(48000, 2)));
        host->offerTransport(
            AUTestHost::TransportState{true, Platform::AUHostTransportStateMoving});
        host->offerMusical(AUTestHost::MusicalContext{});
        ASSERT_TRUE(host->allocate());
        renderThread = std::thread([this] {
            // Rendering stops when the test says so, as when the host stops its transport.
            std::vector<float> left(128), right(128);
            std::uint64_t frames = 0;
            // 128 frames at the stream's rate: a renderer faster than the rate is a drifting
            // sender, whose trimming would break the stream the tests compare.
            auto cycle = std::chrono::nanoseconds(128'000'000'000LL / 48000);
            auto next = std::chrono::steady_clock::now();
            while (!stopping) {
                if (const int rate = reactivateAt.exchange(0)) {
                    // The host releases and allocates again, as on a format change: a new
                    // stream, with the frame count going on.
                    host->deallocate();
                    EXPECT_TRUE(host->setFormat(*Platform::AudioFormat::standard(rate, 2)));
                    EXPECT_TRUE(host->allocate());
                    cycle = std::chrono::nanoseconds(128'000'000'000LL / rate);
                    next = std::chrono::steady_clock::now();
                }
                if (silent) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    next = std::chrono::steady_clock::now();
                    continue;
                }
                for (std::size_t i = 0; i < 128; ++i) {
                    left[i] = leftAt(frames + i);
                    right[i] = left[i] + 1;
                }
                host->render(128, left.data(), right.data());
                frames += 128;
                host->transport().samplePosition += 128;
                next += cycle;
                std::this_thread::sleep_until(next);
            }
        });
        companionThread = std::thread([this] {
            TestSupport::FakeCompanion companion(world.registry, Platform::wallClockNow);
            while (!stopping) {
                {
                    std::lock_guard guard(answersLock);
                    for (const auto& [action, outcome] : companionAnswers)
                        companion.answer(action, outcome);
                }
                companion.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        ASSERT_TRUE(eventually([&] { return controlPort() != 0; }));
    }

    void TearDown() override {
        stopping = true;
        if (renderThread.joinable()) renderThread.join();
        if (companionThread.joinable()) companionThread.join();
        host.reset();
        unit.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        network.reset();
        runtime.reset();
    }

    std::uint16_t controlPort() {
        const auto snapshot = unit->link().host()->snapshot();
        const auto* listening =
            snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
        return listening ? listening->port : 0;
    }

    // Runs the program to its end; meanwhile, `atPanel` plays the musician.
    Outcome listen(std::vector<std::string> arguments, const std::function<void()>& atPanel = {}) {
        const auto out = state.path() / "out.txt";
        std::vector<std::string> all = wrapper;
        all.insert(all.end(), {KALDRO_LISTEN_PATH, "--state", (state.path() / "state").string(),
                               "--json", "--yes"});
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        running = 0;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome run;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return run;
        }
        running = pid;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (atPanel) atPanel();
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "kaldro-listen did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        run.output = text.str();
        return run;
    }

    // What the program has printed so far.
    std::string outputSoFar() {
        std::ifstream in(state.path() / "out.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Confirms the first code the panel shows, once.
    std::function<void()> confirmOnPanel(bool accept = true) {
        return [this, accept] {
            if (confirmed) return;
            const auto pending = unit->link().host()->snapshot().pendingConfirmation();
            if (!pending) return;
            unit->link().host()->confirm(pending->peer.id, accept);
            confirmed = true;
        };
    }

    TestSupport::LinkWorld world;
    TestSupport::TemporaryDirectory state;
    std::shared_ptr<Platform::ThreadedRuntime> runtime =
        std::make_shared<Platform::ThreadedRuntime>(2);
    std::shared_ptr<Platform::AsioNetwork> network =
        std::make_shared<Platform::AsioNetwork>(runtime);
    std::unique_ptr<KALDROMonitorAU::MonitorAudioUnit> unit;
    std::unique_ptr<AUTestHost> host;
    std::atomic<bool> stopping{false};
    std::atomic<bool> silent{false};
    std::atomic<int> reactivateAt{0};
    // What the companion answers commands with, besides "done".
    std::mutex answersLock;
    std::map<Monitor::TransportCommand::Action, Monitor::TransportResult::Outcome>
        companionAnswers;  // guarded by answersLock  // a sample rate: the render thread
                           // re-activates the unit
    bool confirmed = false;
    std::vector<std::string> wrapper;  // what the program runs under, if anything
    pid_t running = 0;                 // the program, while `listen` waits for it
    std::thread renderThread, companionThread;
};

}  // namespace ListenTesting
