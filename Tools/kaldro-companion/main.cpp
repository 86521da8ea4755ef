// kaldro-companion: the plug-in's partner on a Linux desktop. Announces the plug-in's instances
// by DNS-SD (Avahi), carries the phones' transport commands out on JACK, keeps the song file,
// and serves the listening page to phones' browsers.
//   kaldro-companion [--registry DIR] [--server NAME] [--idle-exit SECONDS] [--web-port N]
//                    [--no-web]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "Companion.h"
#include "JackWorkstation.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/foundation/Bundle.h"
#include "Platform/foundation/ComputerName.h"
#include "Platform/foundation/FileSystem.h"
#include "Platform/network/AvahiDNSSD.h"
#include "Tools/common/CommandLine.h"
#include "WebAddress.h"
#include "WebServer.h"

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int) {
    stopRequested = true;
}

// The application bundle this program runs from, if it runs from one.
std::optional<std::filesystem::path> applicationBundle() {
    auto location = Platform::mainBundleLocation();
    for (; location && !location->empty() && *location != location->root_path();
         location = location->parent_path()) {
        if (location->extension() == ".app") return location;
    }
    return std::nullopt;
}

// Opens and locks `path`: 0 with `lock` the locked descriptor, or -1 there when another process
// holds it; 1 when the file cannot be opened (said on standard error).
int takeLock(const std::filesystem::path& path, int& lock) {
    // Never through a link: one planted under its name would have us create or lock elsewhere.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::cerr << "kaldro-companion: cannot open " << path << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        lock = -1;
        return 0;
    }
    lock = fd;
    return 0;
}

// Whether the lock file still is the one this process holds: in a registry directory removed (and
// perhaps made again) another companion could take a new one.
bool stillHeld(const std::filesystem::path& path, int lock) {
    struct stat held {
    }, named{};
    return ::fstat(lock, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "KALDRO Monitor's companion: announces the plug-in to phones and carries out their "
        "transport commands on JACK"};
    KaldroTools::commandLine(app, "kaldro-companion",
                             {{1, "no registry directory, or another companion serves it"}});
    std::string registry, server;
    app.add_option("--registry", registry, "the registry directory (default: the plug-in's)");
    app.add_option("--server", server, "JACK server name (default: JACK's own choice)");
    double idleExit = 0;
    app.add_option("--idle-exit", idleExit,
                   "leave after this many seconds with no plug-in instance (default 0: never)")
        ->check(KaldroTools::within(0, 1e9));
    int webPort = KaldroCompanion::WebServer::defaultPort;
    app.add_option("--web-port", webPort, "the listening page's port on every interface")
        ->check(KaldroTools::within(1, 65535));
    bool noWeb = false;
    app.add_flag("--no-web", noWeb, "serve no listening page");
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;
    const auto directory = registry.empty() ? Monitor::MonitorRegistry::defaultDirectory()
                                            : std::optional<std::filesystem::path>(registry);
    if (!directory) {
        std::cerr << "kaldro-companion: no registry directory: set HOME or --registry\n";
        return 1;
    }
    if (const auto error = Platform::FileSystem::createDirectories(*directory, 0700)) {
        std::cerr << "kaldro-companion: cannot make the registry directory " << *directory << ": "
                  << error.message() << "\n";
        return 1;
    }
    if (!Monitor::MonitorRegistry::isUsable(*directory)) {
        std::cerr << "kaldro-companion: the registry directory " << *directory
                  << " is not this user's own directory: refusing to use it\n";
        return 1;
    }
    // One companion per registry: a copy started while one runs leaves at once.
    const auto lockPath = *directory / "companion.lock";
    int lock = -1;
    if (takeLock(lockPath, lock) != 0) return 1;
    if (lock < 0) {
        std::cerr << "kaldro-companion: another companion already serves " << *directory << "\n";
        return 0;
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    // JACK's own chatter would bury the lines that say what went wrong.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});

    Platform::ThreadedRuntime::Settings settings;
    settings.threadLabel = "companion";
    settings.baseWorkers = 1;
    auto runtime = std::make_shared<Platform::ThreadedRuntime>(settings);
    const auto bundle = applicationBundle();
    const auto queue = runtime->makeQueue("kaldro.companion");
    const auto dnssd = Platform::AvahiDNSSD::make();
    std::unique_ptr<KaldroCompanion::WebServer> web;
    std::optional<std::string> webAddress;
    std::unique_ptr<Platform::DNSSD::Registration> webAnnouncement;
    if (!noWeb) {
        KaldroCompanion::WebServer::Settings page;
        page.port = static_cast<std::uint16_t>(webPort);
        if (bundle) page.page = *bundle / "Contents" / "Resources" / "web";
        page.instances = [directory = *directory, runtime] {
            return KaldroCompanion::webInstances(directory, runtime->wallNow());
        };
        page.report = [](const std::string& line) {
            std::cerr << "kaldro-companion: " << line << std::endl;
        };
        auto started = KaldroCompanion::WebServer::start(page);
        if (!started) {
            std::cerr << "kaldro-companion: no listening page: " << started.error() << "\n";
        } else {
            web = std::move(*started);
            const auto addresses = KaldroCompanion::webAddresses(web->port());
            webAddress = addresses.forPhones();
            std::cout << "Listen on a phone: open " << addresses.byName;
            if (addresses.byAddress) std::cout << " or " << *addresses.byAddress;
            std::cout << "\n"
                      << KaldroCompanion::terminalQRCode(addresses.forPhones()) << std::flush;
            if (dnssd) {
                // Named after the computer, as browsers' service lists show it.
                webAnnouncement = dnssd->publish(
                    {Platform::computerName(), "_http._tcp", std::nullopt,
                     Monitor::MonitorService::txtRecordData({{"path", "/"}})},
                    web->port(), queue, [](const auto&) {},
                    [](const auto&) {
                        std::cerr << "kaldro-companion: the listening page is not announced by "
                                     "DNS-SD\n";
                    });
            }
        }
    }
    auto companion = KaldroCompanion::Companion::make(
        {queue, runtime->makeQueue("kaldro.companion.workstation"), *directory, dnssd,
         std::make_shared<KaldroCompanion::JackWorkstation>(
             server.empty() ? std::nullopt : std::optional<std::string>(server)),
         bundle ? std::optional<std::string>(bundle->string()) : std::nullopt, webAddress,
         [](const std::string& line) { std::cerr << "kaldro-companion: " << line << std::endl; }});
    companion->start();
    double idle = 0;
    bool handingOver = false;
    for (int tick = 0; !stopRequested; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (tick % 20 != 19) continue;
        idle = Monitor::MonitorRegistry::readInstances(*directory, runtime->wallNow()).empty()
                   ? idle + 2.0
                   : 0;
        if (idleExit > 0 && idle >= idleExit) break;
        std::error_code missing;
        if (stillHeld(lockPath, lock) || !std::filesystem::is_directory(*directory, missing))
            continue;
        // The directory was removed and made again: lock it anew, or leave it to the companion
        // that did.
        ::close(lock);
        if (takeLock(lockPath, lock) != 0) break;
        if (lock < 0) {
            std::cerr << "kaldro-companion: another companion now serves " << *directory << "\n";
            handingOver = true;
            break;
        }
    }
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    companion->stop([stopped] { *stopped = true; }, handingOver);
    for (int i = 0; i < 500 && !*stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!*stopped) {
        // A workstation call that never returns holds the queues: leave without them.
        std::cerr << "kaldro-companion: the workstation does not answer; leaving without it\n";
        std::_Exit(1);
    }
    companion.reset();
    webAnnouncement.reset();
    web.reset();
    return 0;
}
