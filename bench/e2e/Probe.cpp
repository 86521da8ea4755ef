// kaldro-e2e-probe: plays clicks and tones into a system under test on JACK and records what
// comes back, then prints latency and continuity as one line of JSON.
//   kaldro-e2e-probe --seconds 50 --settle 6 --send SYS:in_1,SYS:in_2 --receive SYS:out_1,SYS:out_2
//                    [--send-server A --receive-server B]
// The player and the recorder are two processes, because one process reaches one JACK server
// only. On one server they share its frame clock, so every recorded frame sits at the index of
// the frame played at the same time. On two servers, both frame clocks follow the monotonic
// clock: each side notes (frame, microseconds) every cycle, and the median difference of the
// two lines places the recording on the player's frames.
#include <jack/jack.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <thread>
#include <vector>

#include "E2EAnalysis.h"

namespace {

using KaldroE2E::Signal;

// A cycle's first frame (since the side's own origin) and the time it started, microseconds.
struct Cycle {
    std::int64_t frame = 0;
    std::int64_t usecs = 0;
};

// What one side's callback writes for the parent to read once the run is over.
template <std::size_t cycles>
struct Side {
    std::array<KaldroE2E::Jump, 4096> jumps{};
    std::atomic<std::size_t> jumpCount{0};
    std::array<Cycle, cycles> times{};
    std::atomic<std::size_t> timeCount{0};
    std::int64_t expected = -1;  // the next frame, in the callback only

    // JACK process thread only: notes the cycle and any skip of the frame clock.
    void note(std::int64_t at, std::int64_t usecs, std::int64_t frames, bool receiver) {
        if (expected >= 0 && at != expected) {
            const auto count = jumpCount.load(std::memory_order_relaxed);
            if (count < jumps.size()) {
                jumps[count] = {expected, at - expected, receiver};
                jumpCount.store(count + 1, std::memory_order_release);
            }
        }
        expected = at + frames;
        const auto count = timeCount.load(std::memory_order_relaxed);
        if (usecs >= 0 && count < times.size()) {
            times[count] = {at, usecs};
            timeCount.store(count + 1, std::memory_order_release);
        }
    }
};

// Atomics shared by two processes must not hide a lock inside one of them.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Shared between the player (this process) and the recorder (a child), in one anonymous
// shared mapping followed by the recorded channels.
struct Shared {
    static constexpr std::size_t cycles = 1 << 16;
    std::atomic<std::int64_t> origin{-1};  // the player's first frame on its server
    std::atomic<std::int64_t> recordOrigin{-1};
    std::atomic<std::int64_t> recordedUpTo{0};  // frames since the recorder's origin
    std::atomic<int> recorder{0};               // 1 ready, -1 failed
    std::atomic<int> serverGone{0};             // either side's server shut its client down
    Side<cycles> played, recorded;
    std::size_t length = 0;  // of each channel
    float* left() { return reinterpret_cast<float*>(this + 1); }
    float* right() { return left() + length; }
};

struct Sides {
    Shared* shared = nullptr;
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    bool oneServer = true;

    // The cycle's first frame, and when it started (−1 when the server cannot say).
    static std::int64_t startOfCycle(jack_client_t* client, std::int64_t& usecs) {
        jack_nframes_t frame = 0;
        jack_time_t current = 0, next = 0;
        float period = 0;
        if (jack_get_cycle_times(client, &frame, &current, &next, &period) != 0) {
            usecs = -1;
            return static_cast<std::int64_t>(jack_last_frame_time(client));
        }
        usecs = static_cast<std::int64_t>(current);
        return static_cast<std::int64_t>(frame);
    }

    static int play(jack_nframes_t frames, void* self) {
        auto& p = *static_cast<Sides*>(self);
        auto& s = *p.shared;
        std::int64_t usecs = 0;
        const auto now = startOfCycle(p.client, usecs);
        auto expected = std::int64_t{-1};
        s.origin.compare_exchange_strong(expected, now, std::memory_order_acq_rel);
        const auto at = now - s.origin.load(std::memory_order_acquire);
        s.played.note(at, usecs, frames, false);
        auto* l = static_cast<float*>(jack_port_get_buffer(p.ports[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(p.ports[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            l[i] = Signal::left(at + i);
            r[i] = static_cast<float>(Signal::right(static_cast<double>(at + i)));
        }
        return 0;
    }

    static int record(jack_nframes_t frames, void* self) {
        auto& p = *static_cast<Sides*>(self);
        auto& s = *p.shared;
        const auto origin = s.origin.load(std::memory_order_acquire);
        if (origin < 0) return 0;
        std::int64_t usecs = 0;
        const auto now = startOfCycle(p.client, usecs);
        // On one server the player's origin is ours too; else the recorder starts its own.
        auto expected = std::int64_t{-1};
        s.recordOrigin.compare_exchange_strong(expected, p.oneServer ? origin : now,
                                               std::memory_order_acq_rel);
        const auto at = now - s.recordOrigin.load(std::memory_order_acquire);
        if (!p.oneServer) s.recorded.note(at, usecs, frames, true);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(p.ports[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(p.ports[1], frames));
        const auto size = static_cast<std::int64_t>(s.length);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const auto index = at + i;
            if (index < 0 || index >= size) continue;
            s.left()[static_cast<std::size_t>(index)] = l[i];
            s.right()[static_cast<std::size_t>(index)] = r[i];
        }
        s.recordedUpTo.store(at + frames, std::memory_order_release);
        return 0;
    }
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

jack_client_t* open(const char* name, const std::string& server) {
    jack_status_t status{};
    return server.empty() ? jack_client_open(name, JackNoStartServer, &status)
                          : jack_client_open(name, JackOptions(JackNoStartServer | JackServerName),
                                             &status, server.c_str());
}

bool wire(jack_client_t* client, const std::string& from, const std::string& to) {
    const int result = jack_connect(client, from.c_str(), to.c_str());
    return result == 0 || result == EEXIST;
}

// Opens, wires and runs one side's client until the recording is long enough, the other side
// fails, or `deadline` passes; the recorder runs this in its own process. `child`: the
// recorder's process, which the player watches.
int runSide(Shared& shared, bool player, const std::string& server,
            const std::vector<std::string>& systemPorts, std::int64_t end, bool oneServer,
            std::chrono::steady_clock::time_point deadline, pid_t child = 0) {
    const char* name = player ? "e2e-play" : "e2e-record";
    Sides side{&shared, open(name, server), {}, oneServer};
    if (!side.client) {
        std::cerr << "kaldro-e2e-probe: " << name << " cannot reach the JACK server " << server
                  << "\n";
        return 1;
    }
    // The callbacks point at `side`: the client must be gone before it is.
    struct Closing {
        jack_client_t* client;
        ~Closing() {
            jack_deactivate(client);
            jack_client_close(client);
        }
    } closing{side.client};
    jack_on_shutdown(
        side.client,
        [](void* data) {
            static_cast<Shared*>(data)->serverGone.store(1, std::memory_order_release);
        },
        &shared);
    if (jack_get_sample_rate(side.client) != KaldroE2E::sampleRate) {
        std::cerr << "kaldro-e2e-probe: the server must run at 48 kHz\n";
        return 1;
    }
    const char* names[2] = {player ? "out_l" : "in_l", player ? "out_r" : "in_r"};
    for (int c = 0; c < 2; ++c) {
        side.ports[c] = jack_port_register(side.client, names[c], JACK_DEFAULT_AUDIO_TYPE,
                                           player ? JackPortIsOutput : JackPortIsInput, 0);
    }
    jack_set_process_callback(side.client, player ? Sides::play : Sides::record, &side);
    if (jack_activate(side.client) != 0) {
        std::cerr << "kaldro-e2e-probe: " << name << " cannot activate\n";
        return 1;
    }
    for (int c = 0; c < 2; ++c) {
        const std::string mine = jack_port_name(side.ports[c]);
        const auto& theirs = systemPorts[static_cast<std::size_t>(c)];
        if (!(player ? wire(side.client, mine, theirs) : wire(side.client, theirs, mine))) {
            std::cerr << "kaldro-e2e-probe: cannot connect " << theirs << "\n";
            return 1;
        }
    }
    if (!player) shared.recorder.store(1, std::memory_order_release);
    while (shared.recordedUpTo.load(std::memory_order_acquire) < end) {
        if (shared.serverGone.load(std::memory_order_acquire) != 0) {
            std::cerr << "kaldro-e2e-probe: a JACK server went away\n";
            return 1;
        }
        if (player && (shared.recorder.load(std::memory_order_acquire) < 0 ||
                       ::waitpid(child, nullptr, WNOHANG) == child)) {
            std::cerr << "kaldro-e2e-probe: the recorder stopped early\n";
            return 1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::cerr << "kaldro-e2e-probe: " << name << " gave up: the recording never "
                      << "reached its end (is the system's output connected?)\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Where a side's frames stand against the monotonic clock: frame − usecs × rate, over its cycles.
template <std::size_t cycles>
double lineOf(const Side<cycles>& side) {
    std::vector<double> offsets;
    const auto count = side.timeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<double>(side.times[i].frame) -
                          static_cast<double>(side.times[i].usecs) * KaldroE2E::sampleRate / 1e6);
    }
    return median(std::move(offsets));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays clicks and tones through a system on JACK and measures what comes back"};
    double seconds = 50, settle = 6;
    std::string send, receive, server, sendServer, receiveServer;
    app.add_option("--seconds", seconds, "how long to measure, after settling");
    app.add_option("--settle", settle, "seconds played before measuring");
    app.add_option("--send", send, "the system's two inputs, LEFT,RIGHT")->required();
    app.add_option("--receive", receive, "the system's two outputs, LEFT,RIGHT")->required();
    app.add_option("--server", server, "JACK server name, for both sides");
    app.add_option("--send-server", sendServer, "the JACK server of the system's inputs");
    app.add_option("--receive-server", receiveServer, "the JACK server of the system's outputs");
    std::string dump;
    app.add_option("--dump", dump, "also write what was recorded there (raw float, L R L R …)");
    CLI11_PARSE(app, argc, argv);
    const auto sends = split(send), receives = split(receive);
    if (sends.size() != 2 || receives.size() != 2) {
        std::cerr << "kaldro-e2e-probe: --send and --receive want two ports each\n";
        return 2;
    }
    if (sendServer.empty()) sendServer = server;
    if (receiveServer.empty()) receiveServer = server;
    const bool oneServer = sendServer == receiveServer;

    const auto length = static_cast<std::size_t>((seconds + settle + 2) * KaldroE2E::sampleRate);
    const auto bytes = sizeof(Shared) + 2 * length * sizeof(float);
    void* mapping =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("kaldro-e2e-probe: mmap");
        return 1;
    }
    auto& shared = *new (mapping) Shared;
    shared.length = length;
    const auto end = static_cast<std::int64_t>((seconds + settle) * KaldroE2E::sampleRate);
    // The recorder runs past the end by a second, as its origin may trail the player's.
    const auto recordTo = oneServer ? end : end + static_cast<std::int64_t>(KaldroE2E::sampleRate);

    // Beyond this, something is stuck: a server that stopped calling, a system that never
    // passes anything on.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds + settle + 60));
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("kaldro-e2e-probe: fork");
        return 1;
    }
    if (child == 0) {
        // The recorder does not outlive the player.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) std::_Exit(1);
        const int status =
            runSide(shared, false, receiveServer, receives, recordTo, oneServer, deadline);
        if (status != 0) shared.recorder.store(-1, std::memory_order_release);
        std::_Exit(status);
    }
    while (shared.recorder.load(std::memory_order_acquire) == 0) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            std::cerr << "kaldro-e2e-probe: the recorder ended before it was ready\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (shared.recorder.load(std::memory_order_acquire) < 0 ||
        runSide(shared, true, sendServer, sends, recordTo, oneServer, deadline, child) != 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return 1;
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "kaldro-e2e-probe: the recorder failed\n";
        return 1;
    }

    // The recording on the player's frames: shifted by the difference of the two clock lines.
    std::vector<float> left(length, 0.0f), right(length, 0.0f);
    std::int64_t shift = 0;
    if (!oneServer) {
        shift = std::llround(lineOf(shared.recorded) - lineOf(shared.played));
        std::cerr << "kaldro-e2e-probe: the recording starts at the player's frame " << -shift
                  << "\n";
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto to = static_cast<std::int64_t>(i) - shift;
        if (to < 0 || to >= static_cast<std::int64_t>(length)) continue;
        left[static_cast<std::size_t>(to)] = shared.left()[i];
        right[static_cast<std::size_t>(to)] = shared.right()[i];
    }
    std::vector<KaldroE2E::Jump> jumps(
        shared.played.jumps.begin(),
        shared.played.jumps.begin() + static_cast<std::ptrdiff_t>(shared.played.jumpCount.load()));
    for (std::size_t i = 0; i < shared.recorded.jumpCount.load(); ++i) {
        auto jump = shared.recorded.jumps[i];
        jump.at -= shift;
        jumps.push_back(jump);
    }
    std::sort(jumps.begin(), jumps.end(), [](const auto& a, const auto& b) { return a.at < b.at; });

    if (!dump.empty()) {
        if (auto* file = std::fopen(dump.c_str(), "wb")) {
            for (std::size_t i = 0; i < left.size(); ++i) {
                const float frame[2] = {left[i], right[i]};
                std::fwrite(frame, sizeof frame, 1, file);
            }
            std::fclose(file);
        }
    }
    const auto from = static_cast<std::int64_t>(settle * KaldroE2E::sampleRate);
    auto clicks = KaldroE2E::findClicks(left, from, end);
    KaldroE2E::leaveOutReceivingGaps(clicks, jumps);
    const auto latency = KaldroE2E::latencyOf(clicks);
    const auto continuity = KaldroE2E::continuityOf(right, clicks, from, end, jumps);
    std::printf(
        "{\"clicks\": %zu, \"clicksHeard\": %zu, \"latencyMedianMs\": %.2f, \"latencyP99Ms\": "
        "%.2f, \"frames\": %lld, \"badFrames\": %lld, \"silentFrames\": %lld, \"gaps\": %lld, "
        "\"longestGapMs\": %.2f, \"unrecoveredPerMillion\": %.1f, \"clockJumps\": %zu, "
        "\"receiverClockJumps\": %zu, \"excludedFrames\": %lld}\n",
        latency.clicks, latency.heard, latency.medianMs, latency.p99Ms,
        static_cast<long long>(continuity.frames), static_cast<long long>(continuity.badFrames),
        static_cast<long long>(continuity.silentFrames), static_cast<long long>(continuity.gaps),
        continuity.longestGapMs, continuity.unrecoveredPerMillion(), shared.played.jumpCount.load(),
        shared.recorded.jumpCount.load(), static_cast<long long>(continuity.excludedFrames));
    return 0;
}
