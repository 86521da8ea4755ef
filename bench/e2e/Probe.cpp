// kaldro-e2e-probe: plays clicks and tones into a system under test on a JACK server and records
// what comes back, then prints latency and continuity as one line of JSON.
//   kaldro-e2e-probe --seconds 50 --settle 6 --send SYS:in_1,SYS:in_2 --receive SYS:out_1,SYS:out_2
// Two clients, one that plays and one that records, share the server's frame clock, so every
// recorded frame sits at the index of the frame played at the same time.
#include <jack/jack.h>

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "E2EAnalysis.h"

namespace {

using KaldroE2E::Signal;

struct Probe {
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* outs[2] = {nullptr, nullptr};
    jack_port_t* ins[2] = {nullptr, nullptr};
    std::vector<float> left, right;  // recorded, by frame since the first played
    std::atomic<std::int64_t> origin{-1};
    std::atomic<std::int64_t> recordedUpTo{0};
    // Where the server's frame clock skipped ahead between two of the player's cycles.
    std::array<KaldroE2E::Jump, 4096> jumps{};
    std::atomic<std::size_t> jumpCount{0};
    std::int64_t expected = -1;  // the player's next frame, in its callback only

    static int play(jack_nframes_t frames, void* self) {
        auto& p = *static_cast<Probe*>(self);
        const auto now = static_cast<std::int64_t>(jack_last_frame_time(p.player));
        auto expected = std::int64_t{-1};
        p.origin.compare_exchange_strong(expected, now);
        const auto at = now - p.origin.load();
        if (p.expected >= 0 && at != p.expected) {
            const auto count = p.jumpCount.load();
            if (count < p.jumps.size()) {
                p.jumps[count] = {p.expected, at - p.expected};
                p.jumpCount.store(count + 1);
            }
        }
        p.expected = at + frames;
        auto* l = static_cast<float*>(jack_port_get_buffer(p.outs[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(p.outs[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            l[i] = Signal::left(at + i);
            r[i] = static_cast<float>(Signal::right(static_cast<double>(at + i)));
        }
        return 0;
    }

    static int record(jack_nframes_t frames, void* self) {
        auto& p = *static_cast<Probe*>(self);
        const auto origin = p.origin.load();
        if (origin < 0) return 0;
        const auto at = static_cast<std::int64_t>(jack_last_frame_time(p.recorder)) - origin;
        const auto* l = static_cast<const float*>(jack_port_get_buffer(p.ins[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(p.ins[1], frames));
        const auto size = static_cast<std::int64_t>(p.left.size());
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const auto index = at + i;
            if (index < 0 || index >= size) continue;
            p.left[static_cast<std::size_t>(index)] = l[i];
            p.right[static_cast<std::size_t>(index)] = r[i];
        }
        p.recordedUpTo.store(at + frames);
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays clicks and tones through a system on JACK and measures what comes back"};
    double seconds = 50, settle = 6;
    std::string send, receive, server;
    app.add_option("--seconds", seconds, "how long to measure, after settling");
    app.add_option("--settle", settle, "seconds played before measuring");
    app.add_option("--send", send, "the system's two inputs, LEFT,RIGHT")->required();
    app.add_option("--receive", receive, "the system's two outputs, LEFT,RIGHT")->required();
    app.add_option("--server", server, "JACK server name");
    std::string dump;
    app.add_option("--dump", dump, "also write what was recorded there (raw float, L R L R …)");
    CLI11_PARSE(app, argc, argv);
    const auto sends = split(send), receives = split(receive);
    if (sends.size() != 2 || receives.size() != 2) {
        std::cerr << "kaldro-e2e-probe: --send and --receive want two ports each\n";
        return 2;
    }

    Probe probe;
    const auto total = static_cast<std::size_t>((seconds + settle + 1) * KaldroE2E::sampleRate);
    probe.left.assign(total, 0.0f);
    probe.right.assign(total, 0.0f);
    const auto open = [&](const char* name) {
        jack_status_t status{};
        return server.empty()
                   ? jack_client_open(name, JackNoStartServer, &status)
                   : jack_client_open(name, JackOptions(JackNoStartServer | JackServerName),
                                      &status, server.c_str());
    };
    probe.player = open("e2e-play");
    probe.recorder = open("e2e-record");
    if (!probe.player || !probe.recorder) {
        std::cerr << "kaldro-e2e-probe: cannot reach the JACK server\n";
        return 1;
    }
    if (jack_get_sample_rate(probe.player) != KaldroE2E::sampleRate) {
        std::cerr << "kaldro-e2e-probe: the server must run at 48 kHz\n";
        return 1;
    }
    const char* names[2] = {"out_l", "out_r"};
    const char* inNames[2] = {"in_l", "in_r"};
    for (int c = 0; c < 2; ++c) {
        probe.outs[c] = jack_port_register(probe.player, names[c], JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
        probe.ins[c] = jack_port_register(probe.recorder, inNames[c], JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsInput, 0);
    }
    jack_set_process_callback(probe.player, Probe::play, &probe);
    jack_set_process_callback(probe.recorder, Probe::record, &probe);
    if (jack_activate(probe.recorder) != 0 || jack_activate(probe.player) != 0) {
        std::cerr << "kaldro-e2e-probe: cannot activate\n";
        return 1;
    }
    for (int c = 0; c < 2; ++c) {
        const auto s = static_cast<std::size_t>(c);
        const auto wire = [](jack_client_t* client, const char* from, const char* to) {
            const int result = jack_connect(client, from, to);
            return result == 0 || result == EEXIST;
        };
        if (!wire(probe.player, jack_port_name(probe.outs[c]), sends[s].c_str()) ||
            !wire(probe.recorder, receives[s].c_str(), jack_port_name(probe.ins[c]))) {
            std::cerr << "kaldro-e2e-probe: cannot connect " << sends[s] << " or " << receives[s]
                      << "\n";
            return 1;
        }
    }
    const auto end = static_cast<std::int64_t>((seconds + settle) * KaldroE2E::sampleRate);
    while (probe.recordedUpTo.load() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jack_deactivate(probe.player);
    jack_deactivate(probe.recorder);
    jack_client_close(probe.player);
    jack_client_close(probe.recorder);

    if (!dump.empty()) {
        if (auto* file = std::fopen(dump.c_str(), "wb")) {
            for (std::size_t i = 0; i < probe.left.size(); ++i) {
                const float frame[2] = {probe.left[i], probe.right[i]};
                std::fwrite(frame, sizeof frame, 1, file);
            }
            std::fclose(file);
        }
    }
    const auto from = static_cast<std::int64_t>(settle * KaldroE2E::sampleRate);
    const auto clicks = KaldroE2E::findClicks(probe.left, from, end);
    const auto latency = KaldroE2E::latencyOf(clicks);
    const std::vector<KaldroE2E::Jump> jumps(
        probe.jumps.begin(),
        probe.jumps.begin() + static_cast<std::ptrdiff_t>(probe.jumpCount.load()));
    const auto continuity = KaldroE2E::continuityOf(probe.right, clicks, from, end, jumps);
    std::printf(
        "{\"clicks\": %zu, \"clicksHeard\": %zu, \"latencyMedianMs\": %.2f, \"latencyP99Ms\": "
        "%.2f, \"frames\": %lld, \"badFrames\": %lld, \"silentFrames\": %lld, \"gaps\": %lld, "
        "\"longestGapMs\": %.2f, \"unrecoveredPerMillion\": %.1f, \"clockJumps\": %zu, "
        "\"excludedFrames\": %lld}\n",
        latency.clicks, latency.heard, latency.medianMs, latency.p99Ms,
        static_cast<long long>(continuity.frames), static_cast<long long>(continuity.badFrames),
        static_cast<long long>(continuity.silentFrames), static_cast<long long>(continuity.gaps),
        continuity.longestGapMs, continuity.unrecoveredPerMillion(), jumps.size(),
        static_cast<long long>(continuity.excludedFrames));
    return 0;
}
