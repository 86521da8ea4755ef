// kaldro-listen: hear a KALDRO Monitor plug-in's mix on this computer.
//   kaldro-listen                     find the plug-in on the network (the only one)
//   kaldro-listen "Studio"            find it by its service name
//   kaldro-listen --connect HOST:PORT
//   kaldro-listen --wav mix.wav       write what it hears to a file instead of playing it
//   kaldro-listen --jack              play through JACK instead of the desktop's sound server
//   kaldro-listen --repair            pair again with a plug-in whose key was reset
//   kaldro-listen --legacy-pairing    pair with a plug-in that speaks only security version 1
// A first pairing shows a code to compare with the plug-in's panel: y goes on, n stops
// (--yes when a script confirms it on the plug-in itself).
// Keys while it runs: space play/stop, m cycles the listening mode, q quits.
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "Discovery.h"
#include "Display.h"
#include "ListenSession.h"
#include "Monitor/pairing/KeychainPairingTrustStore.h"
#include "Outputs.h"
#include "PipeWireOutput.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/ComputerName.h"
#include "Platform/foundation/UUID.h"
#include "Platform/foundation/UserDefaults.h"
#include "Platform/network/AsioNetwork.h"
#include "Platform/network/AvahiDNSSD.h"
#include "Tools/common/CommandLine.h"

namespace {

using namespace KaldroListen;
using Clock = std::chrono::steady_clock;

// The signal handler may do no more than set this; discovery and the main loop look at it and do
// the actual stopping.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) {
    stopRequested = 1;
}

// Returns the code it was given, so that main can print the reason and leave in one statement.
int fail(const std::string& line, int code) {
    std::cerr << "kaldro-listen: " << line << std::endl;
    return code;
}

// Raw keys from a terminal while it lives; nothing when stdin is not one.
class RawKeys {
  public:
    RawKeys() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawKeys() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool isActive() const { return active_; }
    std::optional<char> next() const {
        if (!active_) return std::nullopt;
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        char c = 0;
        if (::poll(&entry, 1, 0) > 0 && ::read(STDIN_FILENO, &c, 1) == 1) return c;
        return std::nullopt;
    }
    // Returns when a key is waiting, a signal came, or after `timeout`.
    void wait(std::chrono::milliseconds timeout) const {
        if (!active_) {
            std::this_thread::sleep_for(timeout);
            return;
        }
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        // A terminal that hung up stays "ready" for good: sleep rather than spin on it.
        if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            std::this_thread::sleep_for(timeout);
    }

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Hear a KALDRO Monitor plug-in's mix on this computer"};
    KaldroTools::commandLine(
        app, "kaldro-listen",
        {{1, "network or output trouble (a full disk, the sound server gone)"},
         {3,
          "pairing refused on the panel, the codes differ, a new pairing could not be asked, or "
          "the plug-in speaks only security version 1 (see --legacy-pairing)"},
         {4, "no plug-in found, or it did not answer in time"},
         {5, "the audio stream stopped"},
         {6,
          "the plug-in could not prove the key stored for it (see --repair), or offered a "
          "lower security version than it paired in"}},
        "Keys while it runs: space play/stop, m listening mode, q quit.");
    std::string serviceName, connect, wavPath, ports, jackServer, modeText = "stereo", stateDir;
    double latencyMs = 60, duration = 0, timeout = 30, patience = 5;
    bool json = false, jackToo = false, pipewireToo = false, repair = false, yes = false,
         receiverDefaults = false, legacyPairing = false;
    std::int64_t securityVersion = Monitor::currentSecurityVersion;
    std::string statsPath;
    app.add_option("name", serviceName, "the plug-in's service name (default: the only one)");
    app.add_option("--connect", connect, "connect to HOST:PORT instead of looking it up");
    app.add_option("--wav", wavPath, "write what is heard to this WAV file (32-bit float)");
    app.add_flag("--jack", jackToo,
                 "play through JACK instead of the desktop's sound server (with --wav: as well)");
    app.add_flag("--pipewire", pipewireToo,
                 "with --wav: play through the desktop's sound server (PipeWire) as well");
    app.add_option("--jack-server", jackServer, "the JACK server's name");
    app.add_option("--ports", ports, "JACK ports to play to, LEFT,RIGHT (default: the system's)");
    app.add_option("--latency", latencyMs, "jitter buffer target, in milliseconds")
        ->check(KaldroTools::within(5, 250));
    app.add_option("--mode", modeText, "stereo, mono, left or right")
        ->check(CLI::IsMember({"stereo", "mono", "left", "right"}));
    app.add_flag("--json", json, "one line of statistics as JSON every second");
    app.add_flag("--receiver-defaults", receiverDefaults,
                 "the receiver's figures as a phone's (30 ms ring above the target, NACKs on a "
                 "20 ms tick, twice), for comparison");
    app.add_option("--stats", statsPath, "at the end, write the last statistics there as JSON");
    app.add_option("--duration", duration, "stop after this many seconds (0: never)")
        ->check(KaldroTools::within(0, 1e7));
    app.add_option("--timeout", timeout, "give up finding or reaching the plug-in after seconds")
        ->check(KaldroTools::within(0.1, 3600));
    app.add_option("--state", stateDir, "where keys and this computer's identity are kept");
    app.add_option("--patience", patience, "give up after this many seconds without audio")
        ->check(KaldroTools::within(1, 3600));
    app.add_flag("--repair", repair,
                 "pair again with a plug-in this computer holds a key for (its key was reset)");
    app.add_flag("--legacy-pairing", legacyPairing,
                 "pair with a plug-in that speaks only security version 1 (its code can be "
                 "forged by someone on the network)");
    app.add_option("--security-version", securityVersion,
                   "the highest security version to offer: 1 speaks as a phone of the first "
                   "version (the audio not encrypted), for comparison")
        ->check(CLI::Range(std::int64_t{1}, Monitor::currentSecurityVersion));
    app.add_flag("--yes", yes,
                 "take a new pairing's code as compared (a script confirms it on the plug-in)");
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;

    const auto mode = *Monitor::monitorModeFromRawValue(modeText);
    const auto stateRoot = stateDir.empty()
                               ? Platform::Keychain::defaultRoot().parent_path() / "kaldro-listen"
                               : std::filesystem::path(stateDir);
    Platform::UserDefaults defaults(stateRoot);
    const auto deviceID = defaults.stringOrStore(
        "deviceID", [] { return "linux-" + Platform::UUID::random().uuidString(); });
    auto store = std::make_shared<Monitor::KeychainPairingTrustStore>(
        "kaldro-listen.trusted-plugins", Platform::Keychain(stateRoot / "keys"));

    Platform::ThreadedRuntime::Settings settings;
    settings.threadLabel = "listen";
    settings.baseWorkers = 1;
    // One worker is busy at almost every look, so the pool's monitor looks every stuckAfter
    // while audio flows. Nothing on these queues blocks while streaming (the trust store is
    // written only when pairing): looking 20 times a second instead of 100 is enough.
    settings.stuckAfter = std::chrono::milliseconds(50);
    settings.quality = Platform::QualityOfService::userInteractive;
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(settings);
    auto network = std::make_shared<Platform::AsioNetwork>(
        runtime, connect.empty() ? Platform::AvahiDNSSD::make() : nullptr);

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);

    if (jackToo && pipewireToo) return fail("--jack and --pipewire: choose one", 2);
    // JACK's own options say where to play when nothing else does.
    if (wavPath.empty() && !pipewireToo && (!ports.empty() || !jackServer.empty())) jackToo = true;

    // Where to connect.
    auto target = connect.empty() ? discover(network, runtime, serviceName, timeout, stopRequested)
                                  : parseHostPort(connect);
    if (stopRequested) return 0;  // interrupted while looking: nothing to say goodbye to
    if (!target) return fail(target.error().line, target.error().exitCode);

    auto ring = std::make_shared<Monitor::PlaybackRing>(1 << 15);
    auto meter = std::make_shared<OutputMeter>();
    std::unique_ptr<PlaybackOutput> output;
    if (jackToo) {
        JackOutput::Options jackOptions;
        if (!jackServer.empty()) jackOptions.serverName = jackServer;
        if (!ports.empty()) {
            const auto comma = ports.find(',');
            if (comma == std::string::npos) return fail("--ports wants LEFT,RIGHT", 2);
            jackOptions.connectTo = {ports.substr(0, comma), ports.substr(comma + 1)};
        }
        auto opened = JackOutput::open(ring, !wavPath.empty(), jackOptions, meter);
        if (!opened) return fail(opened.error(), 1);
        output = std::move(*opened);
    } else if (wavPath.empty() || pipewireToo) {
        auto opened = PipeWireOutput::open(ring, !wavPath.empty(), {}, meter);
        if (!opened) return fail(opened.error(), 1);
        output = std::move(*opened);
    }
    if (!wavPath.empty()) {
        if (const auto why = cannotWrite(wavPath))
            return fail("cannot write " + wavPath + ": " + *why, 1);
    }

    Display display(json, ::isatty(STDOUT_FILENO) == 1);
    std::unique_ptr<WavClock> wavClock;
    int recordingRate = 0, recordings = 0;  // of the file being written
    std::string wavError;
    std::optional<Clock::time_point> connectedAt;
    // The session's events come from its threads; once the gate closes, none touches what
    // this function is about to let go.
    struct Gate {
        std::mutex lock;
        bool open = true;
    };
    auto gate = std::make_shared<Gate>();
    RawKeys keys;
    std::atomic<bool> askingCode{false};
    std::atomic<bool> cannotAsk{false};
    ListenSession::Events events;
    events.pairingCode = [&, gate](const std::string& code) {
        std::lock_guard guard(gate->lock);
        if (!gate->open) return;
        display.showCode(code);
        if (yes) return;
        if (keys.isActive()) {
            display.note("does the plug-in's panel show this code? y: yes, n: no");
            askingCode = true;
        } else {
            cannotAsk = true;
        }
    };
    events.connected = [&, gate](bool resumed, std::int64_t spoken) {
        std::lock_guard guard(gate->lock);
        if (!gate->open) return;
        connectedAt = Clock::now();
        display.connected(resumed, spoken);
    };
    events.streamStarted = [&, gate](const Monitor::StreamInfo& info) {
        std::lock_guard guard(gate->lock);
        if (!gate->open) return;
        const auto rate = static_cast<int>(info.sampleRate);
        if (output) {
            if (!output->playAt(rate)) {
                display.note("the stream is " + std::to_string(info.sampleRate) + " Hz but " +
                             output->serverName() + " runs at " +
                             std::to_string(output->sampleRate()) +
                             " Hz: it will play at the wrong speed");
            }
            // What is played goes into one file while the output's rate stays, a new numbered
            // one when it changes.
            const int playing = output->sampleRate();
            if (wavPath.empty() || (recordings > 0 && playing == recordingRate)) return;
            const auto path = numberedPath(wavPath, recordings + 1);
            auto file = WavFile::create(path, playing);
            if (!file) {
                wavError = file.error();
                return;
            }
            output->record(std::move(*file));
            if (++recordings > 1)
                display.recordingFile(path,
                                      "the stream changed to " + std::to_string(rate) + " Hz");
            recordingRate = playing;
            return;
        }
        // Recording the stream itself: one file while its rate stays, a new numbered one when
        // it changes, so that nothing recorded is lost or written at the wrong rate.
        if (wavPath.empty() || (wavClock && rate == recordingRate)) return;
        const auto path = numberedPath(wavPath, recordings + 1);
        auto file = WavFile::create(path, rate);
        if (!file) {
            wavError = file.error();
            return;
        }
        wavClock.reset();  // the last frames of the old rate go to the old file
        wavClock = std::make_unique<WavClock>(ring, std::move(*file), rate, meter);
        if (++recordings > 1)
            display.recordingFile(path, "the stream changed to " + std::to_string(rate) + " Hz");
        recordingRate = rate;
    };

    events.commandResult = [&, gate](Monitor::TransportCommand::Action action,
                                     Monitor::TransportResult::Outcome outcome) {
        std::lock_guard guard(gate->lock);
        if (gate->open) display.commandResult(action, outcome);
    };

    ListenSession::Options options;
    options.repair = repair;
    options.legacyPairing = legacyPairing;
    options.securityVersion = securityVersion;
    options.codeConfirmed = yes;
    options.host = target->host;
    options.port = target->port;
    options.deviceID = deviceID;
    options.deviceName = Platform::computerName().value_or("Linux") + " (kaldro-listen)";
    options.latencyMs = latencyMs;
    options.mode = mode;
    options.ring = ring;
    options.streamPatienceSeconds = patience;
    options.answerTimeoutSeconds = timeout;
    options.receiverDefaults = receiverDefaults;
    if (output) {
        options.outputPeriodFrames = [period = output->period()] { return period->load(); };
        options.outputNextRead = output->nextRead();
    }
    auto session = ListenSession::make(options, store, runtime, network, events);
    display.connecting(target->host + ":" + std::to_string(target->port));
    session->start();

    const auto started = Clock::now();
    // Ten frames a second redrawn in place on a terminal; one line a second elsewhere.
    ReportSchedule reports(
        display.redrawsInPlace() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000),
        started);
    auto currentMode = mode;
    std::optional<ListenSession::Ending> failure;
    while (!session->ending()) {
        if (stopRequested ||
            (duration > 0 && Clock::now() - started > std::chrono::duration<double>(duration))) {
            break;
        }
        {
            std::lock_guard guard(gate->lock);
            if (wavClock && wavError.empty()) wavError = wavClock->failure().value_or("");
            if (output && wavError.empty()) wavError = output->failure().value_or("");
            if (!wavError.empty()) {
                failure = ListenSession::Ending{1, wavError};
                break;
            }
            if (connectedAt && !session->receiver() &&
                Clock::now() - *connectedAt > std::chrono::duration<double>(timeout)) {
                failure = ListenSession::Ending{4, "the plug-in announced no audio stream within " +
                                                       std::to_string(static_cast<int>(timeout)) +
                                                       " s of connecting"};
                break;
            }
        }
        if (output && output->isShutDown()) {
            failure = ListenSession::Ending{
                1, std::string("the ") + output->serverName() + " server went away"};
            break;
        }
        if (cannotAsk) {
            session->answerCode(false);
            failure = ListenSession::Ending{
                3,
                "a new pairing needs its code compared with the plug-in's panel: run in a "
                "terminal, or with --yes where the plug-in's side is confirmed by hand"};
            break;
        }
        if (const auto key = keys.next()) {
            if (*key == 'q') break;
            if (askingCode && (*key == 'y' || *key == 'n')) {
                askingCode = false;
                session->answerCode(*key == 'y');
                continue;
            }
            if (*key == ' ') {
                const auto view = session->view();
                session->command(view.transport && view.transport->isPlaying
                                     ? Monitor::TransportCommand::Action::stop
                                     : Monitor::TransportCommand::Action::play);
            }
            if (*key == 'm') {
                const auto at = std::find(std::begin(Monitor::allMonitorModes),
                                          std::end(Monitor::allMonitorModes), currentMode);
                currentMode = std::next(at) == std::end(Monitor::allMonitorModes)
                                  ? Monitor::allMonitorModes[0]
                                  : *std::next(at);
                session->setMode(currentMode);
                display.note(std::string("listening: ") + Monitor::rawValue(currentMode));
            }
        }
        if (reports.due(Clock::now())) display.frame(session->view(), meter->take());
        // Keys wake it at once; the checks above need no more than twenty looks a second.
        keys.wait(std::min(std::chrono::milliseconds(50), reports.untilDue(Clock::now())));
    }
    if (!failure) {
        if (const auto ending = session->ending(); ending && ending->exitCode != 0)
            failure = ending;
    }
    if (!statsPath.empty()) {
        std::ofstream stats(statsPath);
        stats << Display::statsJSON(session->view(), display.lastPeaks()) << "\n";
        if (!stats) display.note("cannot write the statistics to " + statsPath);
    }
    // Unsubscribe and say "bye" however it ended, and let both leave before the sockets close.
    session->stop();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!session->saidBye() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard guard(gate->lock);
        gate->open = false;
    }
    wavClock.reset();
    output.reset();
    if (failure) return fail(failure->line, failure->exitCode);
    display.bye();
    return 0;
}
