// kaldro-demo-player: the demo's music and its check.
//   kaldro-demo-player write LOOP.wav             make the demo's loop (32-bit float stereo)
//   kaldro-demo-player play LOOP.wav [--server NAME] [--name NAME] [--connect out_l=PORT …]
//                                    [--start-transport]
//                                                 a JACK client that plays the loop wherever
//                                                 the JACK transport is, while it rolls
//   kaldro-demo-player compare LOOP.wav HEARD.wav whether what a listener wrote is the loop,
//                                                 bit for bit
#include <fcntl.h>
#include <jack/jack.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>

#include "DemoLoop.h"
#include "Tools/common/CommandLine.h"

namespace {

using KaldroDemo::Stereo;

// Gives the whole file as interleaved floats, or prints the reason and gives nothing. Only stereo
// is accepted, because the callers index samples as left and right pairs.
std::optional<Stereo> readWav(const std::string& path) {
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // With no handle from the failed open, the null argument asks libsndfile for its most
        // recent error.
        std::cerr << "kaldro-demo-player: cannot read " << path << ": " << sf_strerror(nullptr)
                  << "\n";
        return std::nullopt;
    }
    if (info.channels != 2) {
        std::cerr << "kaldro-demo-player: " << path << " is not stereo\n";
        sf_close(file);
        return std::nullopt;
    }
    Stereo audio;
    audio.sampleRate = info.samplerate;
    audio.samples.resize(static_cast<std::size_t>(info.frames) * 2);
    const auto read = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    // The header's frame count only sized the buffer. Shrinking to what was really read keeps a
    // truncated file from ending in made-up silence.
    audio.samples.resize(static_cast<std::size_t>(read) * 2);
    return audio;
}

// Stores floats as they were computed. An integer format would round them, and a recording could
// then no longer equal the loop bit for bit. Returns 0, or 1 when the file cannot be opened or
// written in full.
int write(const std::string& path) {
    const auto loop = KaldroDemo::demoLoop();
    SF_INFO info{};
    info.samplerate = loop.sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::cerr << "kaldro-demo-player: cannot write " << path << ": " << sf_strerror(nullptr)
                  << "\n";
        return 1;
    }
    const auto frames = static_cast<sf_count_t>(loop.frames());
    // Counts frames, not samples: one frame is a left and right pair. A smaller count than asked
    // for means that the write stopped early, for instance on a full disk.
    const bool whole = sf_writef_float(file, loop.samples.data(), frames) == frames;
    sf_close(file);
    if (!whole) {
        std::cerr << "kaldro-demo-player: cannot write all of " << path << "\n";
        return 1;
    }
    return 0;
}

// Prints a one-line verdict and returns 0 for a bit-exact recording, 1 for one that is not, and 2
// when either file cannot be read. Silence from dry playback and transport jumps do not spoil the
// verdict, but are mentioned beside it.
int compare(const std::string& loopPath, const std::string& heardPath) {
    const auto loop = readWav(loopPath);
    const auto heard = readWav(heardPath);
    // Tested only after both reads, so that two bad paths are both reported in one run.
    if (!loop || !heard) return 2;
    const auto result = KaldroDemo::compareWithLoop(*loop, *heard);
    const double seconds = static_cast<double>(result.compared) / loop->sampleRate;
    if (result.bitExact()) {
        std::cout << "bit-exact: yes (" << result.compared << " frames, " << seconds
                  << " s, all equal to the loop";
        if (result.dropouts > 0) {
            std::cout << "; " << result.dropouts
                      << " frames of silence where the listener's playback ran dry";
        }
        if (result.jumps > 0) {
            std::cout << "; the JACK transport the player follows jumped " << result.jumped
                      << " frames ahead in " << result.jumps
                      << (result.jumps == 1 ? " place" : " places");
        }
        std::cout << ")\n";
        return 0;
    }
    // Without an offset no frame was compared, so counts would mean nothing here and the reason is
    // given instead.
    if (!result.offset) {
        std::cout << "bit-exact: no ("
                  << (heard->frames() == 0 ? "nothing was heard"
                                           : "the heard audio is not the loop")
                  << ")\n";
    } else {
        std::cout << "bit-exact: no (" << result.differing << " of " << result.compared
                  << " frames differ)\n";
    }
    return 1;
}

// The player: the loop under the JACK transport.
struct Player {
    // Filled before the client is activated and not changed afterwards, so the JACK thread reads
    // it without a lock.
    Stereo loop;
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    // Set from a JACK callback and polled by play() on the main thread, hence atomic.
    std::atomic<bool> serverGone{false};

    static void shutdown(void* context) { static_cast<Player*>(context)->serverGone = true; }

    // Runs on JACK's real-time thread once per cycle, so it must not block, allocate or print. It
    // keeps no position of its own: each cycle starts from the transport's frame, so a relocated
    // transport is followed at the next cycle.
    static int process(jack_nframes_t frames, void* context) {
        auto& self = *static_cast<Player*>(context);
        auto* left = static_cast<float*>(jack_port_get_buffer(self.ports[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(self.ports[1], frames));
        jack_position_t position;
        const bool rolling = jack_transport_query(self.client, &position) == JackTransportRolling;
        const std::size_t length = self.loop.frames();
        for (jack_nframes_t i = 0; i < frames; ++i) {
            // Repeats the loop endlessly: with 192000 frames, transport frame 200000 plays loop
            // frame 8000. The length must not be 0 here, which play() ensures by refusing an empty
            // loop.
            const std::size_t at = (static_cast<std::size_t>(position.frame) + i) % length;
            // Zeros are written while the transport stands still, because a port's buffer may hold
            // old data that would otherwise be heard.
            left[i] = rolling ? self.loop.samples[2 * at] : 0.0f;
            right[i] = rolling ? self.loop.samples[2 * at + 1] : 0.0f;
        }
        return 0;
    }
};

// A type that a signal handler may write; the handler does nothing but set it, and the loop in
// play() notices.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) {
    stopRequested = 1;
}

// Plays until a signal arrives or the server goes away. The order matters: load the loop, open the
// client, register ports and callbacks, activate, connect, and only then roll the transport.
// Returns 0 after a requested stop and 1 after any failure.
int play(const std::string& path, const std::string& server, const std::string& name,
         const std::vector<std::string>& connections, bool startTransport) {
    // JACK's callbacks get this object's address, so it has to outlive the client.
    Player player;
    const auto loop = readWav(path);
    if (!loop || loop->frames() == 0) return 1;
    player.loop = *loop;
    jack_status_t status{};
    // JackNoStartServer makes a missing server an error instead of launching one. The server's
    // name is an extra argument that JACK reads only when JackServerName is set.
    player.client =
        server.empty()
            ? jack_client_open(name.c_str(), JackNoStartServer, &status)
            : jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackServerName),
                               &status, server.c_str());
    if (player.client == nullptr) {
        std::cerr << "kaldro-demo-player: cannot reach the JACK server\n";
        return 1;
    }
    // Only a warning: the samples still go out unchanged, one per JACK frame, so a 48000 Hz loop
    // on a 96000 Hz server plays twice as fast.
    if (static_cast<int>(jack_get_sample_rate(player.client)) != loop->sampleRate) {
        std::cerr << "kaldro-demo-player: JACK runs at " << jack_get_sample_rate(player.client)
                  << " Hz, the loop is " << loop->sampleRate << " Hz: it plays at the wrong "
                  << "speed\n";
    }
    player.ports[0] =
        jack_port_register(player.client, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    player.ports[1] =
        jack_port_register(player.client, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    // The chain stops at the first failure, and activation comes last because callbacks have to be
    // set before it. jack_on_shutdown returns nothing, so the comma expression supplies a false
    // that lets the chain go on.
    if (player.ports[0] == nullptr || player.ports[1] == nullptr ||
        jack_set_process_callback(player.client, Player::process, &player) != 0 ||
        (jack_on_shutdown(player.client, Player::shutdown, &player), false) ||
        jack_activate(player.client) != 0) {
        std::cerr << "kaldro-demo-player: cannot start playing on JACK\n";
        jack_client_close(player.client);
        return 1;
    }
    int exitCode = 0;
    // Comes after activation, since JACK does not connect the ports of an inactive client. One bad
    // pair does not stop the others from being tried, so each gets its message, but playing is
    // then skipped.
    for (const auto& connection : connections) {
        // Splits at the first equals sign: "out_l=monitor:in_l" gives "out_l" and "monitor:in_l".
        // Without one, the second half is empty and counts as a failed connection.
        const auto equals = connection.find('=');
        const std::string ours = connection.substr(0, equals);
        const std::string theirs = equals == std::string::npos ? "" : connection.substr(equals + 1);
        // Asks JACK for the client's name, as it may have altered the requested one to keep it
        // unique.
        const std::string full = std::string(jack_get_client_name(player.client)) + ":" + ours;
        if (theirs.empty() || jack_connect(player.client, full.c_str(), theirs.c_str()) != 0) {
            std::cerr << "kaldro-demo-player: cannot connect " << full << " to " << theirs << "\n";
            exitCode = 1;
        }
    }
    // Rolls only once everything is wired, so that the listener gets the loop from its first
    // frame. Without the flag the player stays silent until something else starts the transport.
    if (exitCode == 0 && startTransport) {
        jack_transport_locate(player.client, 0);
        jack_transport_start(player.client);
    }
    while (exitCode == 0 && !stopRequested && !player.serverGone) ::usleep(50'000);
    if (player.serverGone) {
        // Nothing to stop or close on a server that is gone.
        std::cerr << "kaldro-demo-player: the JACK server went away\n";
        return 1;
    }
    if (startTransport) jack_transport_stop(player.client);
    // Ends the callbacks before `player` goes out of scope.
    jack_client_close(player.client);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"KALDRO Monitor's demo music: make the loop, play it on JACK, check a recording"};
    KaldroTools::commandLine(app, "kaldro-demo-player",
                             {{1,
                               "cannot write or play, the JACK server went away, or a "
                               "recording is not the loop"}});
    // Exactly one subcommand has to be given, which is why one `loopPath` can serve all three.
    app.require_subcommand(1);
    std::string loopPath, heardPath, server, name = "kaldro-demo-player";
    std::vector<std::string> connections;
    bool startTransport = false;
    auto* writing = app.add_subcommand("write", "make the demo's loop as a WAV file");
    writing->add_option("loop", loopPath, "the WAV file to write")->required();
    auto* playing = app.add_subcommand("play", "play the loop under the JACK transport");
    playing->add_option("loop", loopPath, "the loop's WAV file")->required();
    playing->add_option("--server", server, "JACK server name (default: JACK's own choice)");
    playing->add_option("--name", name, "JACK client name");
    playing->add_option("--connect", connections, "wire a port: out_l=monitor:in_l, …");
    playing->add_flag("--start-transport", startTransport,
                      "locate the transport to the start and roll it; stop it at the end");
    auto* comparing = app.add_subcommand("compare", "is a recording the loop, bit for bit?");
    comparing->add_option("loop", loopPath, "the loop's WAV file")->required();
    comparing->add_option("heard", heardPath, "what the listener wrote")->required();
    // A value here means the program is to end now with that code.
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;
    if (*writing) return write(loopPath);
    if (*comparing) return compare(loopPath, heardPath);
    // Installed for playing alone; writing and comparing keep the default, where Ctrl-C ends them
    // at once.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // Silences the JACK library's own messages, leaving the player's. Set before the client is
    // opened, which is when they would first appear.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    return play(loopPath, server, name, connections, startTransport);
}
