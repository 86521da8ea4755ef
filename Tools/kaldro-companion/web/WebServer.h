#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "WebInstances.h"

namespace KaldroCompanion {

// The listening page's server, on one port of every interface, on a thread of its own: the page
// itself (one HTML, one JS, one CSS file), the list of this computer's instances at
// "/instances", and at "/relay?instance=ID" a WebSocket that relays a page's bytes to that
// instance and back. The relay holds no key and reads nothing of the protocol: the page and the
// plug-in authenticate each other end to end through it. It connects only to instances of the
// registry, on loopback, never to an address a page names.
//
// Relay messages are binary; the first byte says what the rest is: 0 = bytes of the control
// connection (no boundaries implied), 1 = one datagram to or from the instance's audio sender.
class WebServer {
  public:
    static constexpr std::uint16_t defaultPort = 8770;

    // What pages may do. Each number is said in the README.
    struct Limits {
        int connections = 64;                // HTTP and WebSocket connections at once…
        int connectionsPerAddress = 16;      // …and from one address
        int requestsPerConnection = 100;     // on one kept-alive connection
        int pages = 8;                       // relays at once…
        int pagesPerAddress = 2;             // …and from one address
        std::size_t messageBytes = 65536;    // one message from a page, its kind byte included
        double bytesPerSecond = 65536;       // from each page (pings included), on average…
        double burstBytes = 262144;          // …with a bucket of this many
        std::size_t backlogBytes = 4 << 20;  // towards a page that does not keep up
        std::size_t datagramBacklogBytes = 1 << 20;  // beyond this, its audio is dropped
        std::size_t controlBacklogBytes = 262144;    // towards a plug-in that does not read
        std::chrono::seconds idle{20};  // a page that sends nothing (it renews every second)
    };

    // Close codes a page is given.
    static constexpr std::uint16_t unknownInstance = 4000;
    static constexpr std::uint16_t instanceClosed = 4001;
    static constexpr std::uint16_t limitBroken = 4002;

    struct Settings {
        std::string address = "::";  // every interface (IPv4 too)
        std::uint16_t port = defaultPort;
        std::filesystem::path page;  // the built page's directory; empty: no page
        std::function<std::vector<WebInstance>()> instances;  // any thread
        Limits limits;
        std::function<void(const std::string&)> report;  // one line, from the server's thread
    };

    // Binds and starts serving; says why it cannot.
    static tl::expected<std::unique_ptr<WebServer>, std::string> start(Settings settings);
    // Closes every page and joins the thread.
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    std::uint16_t port() const { return port_; }
    int pages() const;  // relays open now; any thread

    struct Core;

  private:
    WebServer(std::shared_ptr<Core> core, std::uint16_t port);
    std::shared_ptr<Core> core_;
    std::uint16_t port_;
    std::thread thread_;
};

}  // namespace KaldroCompanion
