// kaldro-monitor-jack: the plug-in as a JACK client.
//   kaldro-monitor-jack [--name NAME] [--server NAME] [--connect in_l=system:capture_1 …]
//                       [--panel]
// Built a second time as kaldro-monitor-jack-demo for scripts/demo, never installed, with
//   --demo-confirm-pairing DEVICE   confirm that phone's code without asking (once per phone)
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "JackHost.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "Platform/ui/X11Window.h"
#include "Tools/common/CommandLine.h"

namespace {

// Written by signal handlers and JACK's shutdown callback; the run loop wakes on it.
int wake[2] = {-1, -1};
volatile std::sig_atomic_t signalled = 0;

void onSignal(int) {
    signalled = 1;
    const char byte = 's';
    (void)!::write(wake[1], &byte, 1);
}

// The demo's stand-in for the musician comparing the code on both screens, for its own listener
// only: any other phone still waits for a musician.
void confirmForDemo(KaldroHosts::JackHost& host, const std::vector<std::string>& devices) {
    const auto& monitorHost = host.controller()->audioUnit()->link().host();
    if (!monitorHost) return;
    using Awaiting = Monitor::PeerStatus::AwaitingConfirmation;
    for (const auto& peer : monitorHost->snapshot().peers) {
        const auto* awaiting = peer.info.status.as<Awaiting>();
        if (awaiting == nullptr ||
            std::find(devices.begin(), devices.end(), peer.info.peerDeviceID) == devices.end())
            continue;
        std::cerr << "kaldro-monitor-jack: DEMO ONLY: confirmed pairing code " << awaiting->code
                  << " without asking" << std::endl;
        monitorHost->confirm(peer.id, true);
    }
}

// Where phones find this instance, said once each on standard output as it becomes known: the
// TCP port, then the name it is announced under or why it is not.
class Whereabouts {
  public:
    void update(const KALDROMonitorAU::MonitorLinkController& link) {
        using Listening = Monitor::MonitorHost::ListenerState::Listening;
        using Advertising = KALDROMonitorAU::MonitorLinkController::Advertising;
        if (!port_) {
            const auto snapshot = link.host()->snapshot();
            if (const auto* listening = snapshot.listener.as<Listening>()) {
                port_ = listening->port;
                std::cout << "kaldro-monitor-jack: listening on TCP port " << *port_ << std::endl;
            }
        }
        const auto advertising = link.advertising();
        std::string line;
        if (const auto* advertised = advertising.as<Advertising::Advertised>()) {
            line = "announced on the network as \"" + advertised->name.value_or("?") + "\"";
        } else if (const auto* failed = advertising.as<Advertising::Failed>()) {
            line = failed->code == 0
                       ? "not announced: the registry shared with the companion cannot be used"
                       : "not announced: the companion's DNS-SD registration failed (" +
                             std::to_string(failed->code) + ")";
        } else if (const auto* waiting = advertising.as<Advertising::WaitingForApp>();
                   waiting && waiting->launchFailed) {
            line = "not announced: the companion could not be started (start kaldro-companion)";
        }
        if (line.empty() || line == said_) return;
        said_ = line;
        std::cout << "kaldro-monitor-jack: " << line << std::endl;
    }

  private:
    std::optional<std::uint16_t> port_;
    std::string said_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "KALDRO Monitor as a JACK client: audio passes through unchanged and streams to "
        "paired phones"};
    KaldroTools::commandLine(app, "kaldro-monitor-jack",
                             {{1,
                               "no JACK server, a port that cannot be wired, or the server "
                               "went away"}});
    KaldroHosts::JackHost::Options options;
    std::string server;
    std::vector<std::string> connections;
    bool panel = false;
    app.add_option("--name", options.clientName, "JACK client name");
    app.add_option("--server", server, "JACK server name (default: JACK's own choice)");
    app.add_option("--connect", connections,
                   "wire a port: in_l=system:capture_1, out_r=system:playback_2, …");
    app.add_flag("--panel", panel, "show the panel in a window");
    std::vector<std::string> demoDevices;
#if KALDRO_DEMO_HOST
    app.add_option("--demo-confirm-pairing", demoDevices,
                   "DEMO ONLY: confirm this device's pairing code without asking (repeatable)");
#endif
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;
    for (const auto& connection : connections) {
        const auto equals = connection.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == connection.size()) {
            std::cerr << "kaldro-monitor-jack: --connect wants OURPORT=THEIRPORT, not \""
                      << connection << "\"\n";
            return 2;
        }
        options.connections.emplace_back(connection.substr(0, equals),
                                         connection.substr(equals + 1));
    }
    if (!server.empty()) options.server = server;

    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "kaldro-monitor-jack: cannot make a pipe\n";
        return 1;
    }
    options.onServerGone = [] {
        const char byte = 'j';
        (void)!::write(wake[1], &byte, 1);
    };
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The threads JACK and the unit start inherit a mask without these signals, so a Ctrl-C
    // never interrupts the process callback; this thread takes them once they are running.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    // JACK's own chatter would bury the one line that says what went wrong.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    auto host = KaldroHosts::JackHost::open(options);
    if (!host) {
        std::cerr << "kaldro-monitor-jack: " << host.error() << "\n";
        return 1;
    }
    auto& loop = (*host)->loop();
    loop.watch(wake[0], [&loop] {
        char bytes[16];
        while (::read(wake[0], bytes, sizeof bytes) > 0) {
        }
        loop.stop();
    });
    std::unique_ptr<Platform::UI::X11Window> window;
    if (panel) {
        auto& controller = *(*host)->controller();
        controller.loadView();
        auto opened = Platform::UI::X11Window::open(*controller.view(),
                                                    KALDROMonitorAU::PanelStyle::background, loop,
                                                    std::nullopt, std::nullopt, "KALDRO Monitor");
        if (!opened) {
            std::cerr << "kaldro-monitor-jack: cannot show the panel: " << opened.error() << "\n";
            return 1;
        }
        window = std::move(*opened);
        window->setOnClose([&loop] { loop.stop(); });
        controller.viewWillAppear();
    }
    std::shared_ptr<Platform::UI::RunLoopTimer> confirming;
    for (const auto& device : demoDevices) {
        std::cerr << "kaldro-monitor-jack: DEMO ONLY: the pairing code of " << device
                  << " is confirmed without asking\n";
    }
    if (!demoDevices.empty()) {
        confirming = loop.scheduleRepeating(
            0.1, [&host, &demoDevices] { confirmForDemo(**host, demoDevices); });
    }
    Whereabouts whereabouts;
    const auto telling = loop.scheduleRepeating(0.5, [&host, &whereabouts] {
        whereabouts.update((*host)->controller()->audioUnit()->link());
    });
    ::pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    if (!signalled) loop.run();
    telling->invalidate();
    if (confirming) confirming->invalidate();

    const bool gone = (*host)->serverGone();
    if (window) (*host)->controller()->viewDidDisappear();
    window.reset();
    host->reset();
    if (gone) {
        std::cerr << "kaldro-monitor-jack: the JACK server went away\n";
        return 1;
    }
    return 0;
}
