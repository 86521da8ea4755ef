// The companion's web server on loopback: the page's files, the instance list, and the relay
// between real WebSockets and a stand-in plug-in's real TCP and UDP sockets.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <mutex>

#include "RelaySession.h"
#include "TemporaryDirectory.h"
#include "WebServer.h"

namespace KaldroCompanion {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto patience = std::chrono::seconds(5);
const auto loopback = asio::ip::address_v4::loopback();

// Runs `io` until `done` or the patience is spent.
bool runUntil(asio::io_context& io, const bool& done) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(50));
        io.restart();
    }
    return done;
}

Bytes bytes(std::string_view text, std::optional<std::uint8_t> kind = std::nullopt) {
    Bytes out(text.size() + (kind ? 1 : 0));
    if (kind) out[0] = *kind;
    for (std::size_t i = 0; i < text.size(); ++i)
        out[out.size() - text.size() + i] = static_cast<std::uint8_t>(text[i]);
    return out;
}

// A plug-in instance as the relay meets it: a control port and an audio sender's port.
struct StandIn {
    StandIn() {
        control.open(tcp::v4());
        control.bind({loopback, 0});
        control.listen();
        audio.open(udp::v4());
        audio.bind({loopback, 0});
    }
    WebInstance instance(const std::string& id) const {
        return {id,
                "Studio KALDRO",
                "mac-1",
                "Studio",
                6,
                control.local_endpoint().port(),
                audio.local_endpoint().port()};
    }
    // The relay's connection for a page.
    std::unique_ptr<tcp::socket> accept() {
        auto socket = std::make_unique<tcp::socket>(io);
        bool done = false;
        control.async_accept(*socket, [&](beast::error_code) { done = true; });
        return runUntil(io, done) ? std::move(socket) : nullptr;
    }
    std::optional<std::string> read(tcp::socket& socket, std::size_t size) {
        std::string got(size, '\0');
        bool done = false;
        beast::error_code error;
        asio::async_read(socket, asio::buffer(got), [&](beast::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        if (!runUntil(io, done) || error) return std::nullopt;
        return got;
    }
    // What reads find once the relay has let go, after what it relayed before: end of file.
    bool closedByRelay(tcp::socket& socket) {
        std::array<char, 4096> chunk;
        beast::error_code error;
        while (!error) {
            bool done = false;
            socket.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t) {
                error = e;
                done = true;
            });
            if (!runUntil(io, done)) return false;
        }
        return error == asio::error::eof;
    }
    std::optional<std::pair<std::string, udp::endpoint>> receiveDatagram() {
        std::string got(2048, '\0');
        udp::endpoint from;
        bool done = false;
        std::size_t size = 0;
        audio.async_receive_from(asio::buffer(got), from, [&](beast::error_code, std::size_t n) {
            size = n;
            done = true;
        });
        if (!runUntil(io, done)) {
            audio.cancel();
            return std::nullopt;
        }
        got.resize(size);
        return std::pair(got, from);
    }

    asio::io_context io;
    tcp::acceptor control{io};
    udp::socket audio{io};
};

// A page's side of the relay, as a browser opens it: from `from`, with its page's origin.
struct Page {
    beast::error_code open(std::uint16_t port, const std::string& target,
                           asio::ip::address_v4 from = loopback,
                           std::string origin = "http://127.0.0.1") {
        beast::error_code error;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.open(tcp::v4(), error);
        if (!error) socket.bind({from, 0}, error);
        if (!error) socket.connect({loopback, port}, error);
        if (error) return error;
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            request.set(http::field::origin, origin);
        }));
        bool done = false;
        ws.async_handshake("127.0.0.1", target, [&](beast::error_code e) {
            error = e;
            done = true;
        });
        if (!runUntil(io, done)) return asio::error::timed_out;
        ws.binary(true);
        return error;
    }
    void send(const Bytes& message) {
        bool done = false;
        ws.async_write(asio::buffer(message), [&](beast::error_code, std::size_t) { done = true; });
        runUntil(io, done);
    }
    // The next message; absent when the relay closed the page (see `reason`) or said nothing.
    std::optional<Bytes> receive() {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code error;
        ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
            error = e;
            done = true;
        });
        if (!runUntil(io, done) || error) return std::nullopt;
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        return Bytes(data, data + buffer.size());
    }
    // Reads until the relay closes the page; its close code.
    std::optional<std::uint16_t> closeCode() {
        for (int i = 0; i < 100; ++i) {
            if (!receive()) break;
        }
        if (ws.is_open()) return std::nullopt;
        return ws.reason().code;
    }

    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
};

struct HttpAnswer {
    unsigned status = 0;
    std::string type, body;
};

HttpAnswer get(std::uint16_t port, const std::string& target, http::verb verb = http::verb::get,
               const std::string& host = "127.0.0.1:8770") {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({loopback, port});
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, host);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), std::string(response[http::field::content_type]),
            response.body()};
}

class WebRelayTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    void start(WebServer::Limits limits) {
        server.reset();
        for (const auto& [name, text] :
             {std::pair{"index.html", "<!doctype html>page"}, std::pair{"app.js", "run()"},
              std::pair{"app.css", "body{}"}})
            std::ofstream(pageFiles.path() / name) << text;
        WebServer::Settings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.page = pageFiles.path();
        settings.limits = limits;
        settings.instances = [this] {
            std::lock_guard hold(lock);
            return instances;
        };
        auto made = WebServer::start(settings);
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        instances = {plugIn.instance("A-1")};
    }

    // A page relayed to A-1, and the relay's connection as the plug-in sees it.
    std::pair<std::unique_ptr<Page>, std::unique_ptr<tcp::socket>> relayed() {
        auto made = std::make_unique<Page>();
        EXPECT_FALSE(made->open(server->port(), "/relay?instance=A-1"));
        auto socket = plugIn.accept();
        EXPECT_TRUE(socket);
        return {std::move(made), std::move(socket)};
    }

    TestSupport::TemporaryDirectory pageFiles;
    StandIn plugIn;
    std::mutex lock;
    std::vector<WebInstance> instances;
    std::unique_ptr<WebServer> server;
};

TEST_F(WebRelayTest, ServesThePageAndListsTheInstancesWithoutTheirPorts) {
    struct Case {
        const char* target;
        unsigned status;
        const char* type;
        const char* body;
    };
    for (const Case& c : {Case{"/", 200, "text/html; charset=utf-8", "<!doctype html>page"},
                          Case{"/app.js", 200, "text/javascript; charset=utf-8", "run()"},
                          Case{"/app.css", 200, "text/css; charset=utf-8", "body{}"},
                          Case{"/../app.js", 404, "text/plain", "not found\n"},
                          Case{"/index.html/../../etc/passwd", 404, "text/plain", "not found\n"},
                          Case{"/relay?instance=A-1", 404, "text/plain", "not found\n"}}) {
        SCOPED_TRACE(c.target);
        const auto answer = get(server->port(), c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.type, c.type);
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(get(server->port(), "/", http::verb::post).status, 405u);
    // Names somebody's DNS points here are refused: a site of theirs cannot read the list.
    for (const char* host : {"studio.local:8770", "[::1]:8770", "localhost", "192.168.1.20"})
        EXPECT_EQ(get(server->port(), "/instances", http::verb::get, host).status, 200u) << host;
    for (const char* host : {"evil.example", "evil.example:8770", "local", ""})
        EXPECT_EQ(get(server->port(), "/instances", http::verb::get, host).status, 403u) << host;
    const auto list = get(server->port(), "/instances");
    EXPECT_EQ(list.type, "application/json");
    EXPECT_EQ(list.body, R"({"instances":[{"deviceID":"mac-1","instanceID":"A-1","name":"Studio",)"
                         R"("serviceName":"Studio KALDRO","version":6}]})");
}

TEST_F(WebRelayTest, RelaysControlBytesAndDatagramsBothWays) {
    auto [page, control] = relayed();
    ASSERT_TRUE(control);
    page->send(bytes("hello", 0));
    EXPECT_EQ(plugIn.read(*control, 5), "hello");
    asio::write(*control, asio::buffer(std::string("world")));
    EXPECT_EQ(page->receive(), bytes("world", 0));

    page->send(bytes("subscribe", 1));
    const auto datagram = plugIn.receiveDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->first, "subscribe");
    EXPECT_EQ(datagram->second.address(), loopback);
    // Only the instance's sender is heard: another local socket's datagram is dropped.
    udp::socket stranger(plugIn.io, udp::endpoint(loopback, 0));
    stranger.send_to(asio::buffer(std::string("stranger")), datagram->second);
    plugIn.audio.send_to(asio::buffer(std::string("audio")), datagram->second);
    EXPECT_EQ(page->receive(), bytes("audio", 1));
    EXPECT_EQ(server->pages(), 1);
}

TEST_F(WebRelayTest, RefusesAnInstanceItDoesNotKnowAndNamesNoAddress) {
    Page unknown;
    ASSERT_FALSE(unknown.open(server->port(), "/relay?instance=B-2"));
    EXPECT_EQ(unknown.closeCode(), WebServer::unknownInstance);
    for (const char* target :
         {"/relay?instance=../A-1", "/relay", "/relay?instance=A-1&instance=A-1",
          "/relay?instance=127.0.0.1:22", "/other?instance=A-1"}) {
        SCOPED_TRACE(target);
        Page refused;
        EXPECT_TRUE(refused.open(server->port(), target)) << "the upgrade is refused";
    }
    // Another site's script in a browser on the LAN cannot open a relay.
    for (const char* origin : {"http://evil.example", "", "null", "http://127.0.0.1:1"}) {
        SCOPED_TRACE(origin);
        Page foreign;
        EXPECT_TRUE(foreign.open(server->port(), "/relay?instance=A-1", loopback, origin));
    }
}

// The plug-in's limits per address hold for pages: each page's connection and datagrams come
// from a loopback address of its own page's address, and the same one for both.
TEST_F(WebRelayTest, EachPageReachesThePlugInFromItsOwnAddress) {
    EXPECT_EQ(RelaySession::loopbackFor(asio::ip::make_address("192.168.1.23")).to_string(),
              "127.168.1.23");
    EXPECT_EQ(RelaySession::loopbackFor(asio::ip::make_address("::ffff:10.0.0.7")).to_string(),
              "127.0.0.7");
    EXPECT_EQ(RelaySession::loopbackFor(asio::ip::make_address("10.0.0.0")).to_string(),
              "127.0.0.1");
    EXPECT_NE(RelaySession::loopbackFor(asio::ip::make_address("fe80::1")),
              RelaySession::loopbackFor(asio::ip::make_address("fe80::2")));
    for (const auto* address : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(address);
        const auto from = asio::ip::make_address_v4(address);
        Page page;
        ASSERT_FALSE(page.open(server->port(), "/relay?instance=A-1", from));
        const auto control = plugIn.accept();
        ASSERT_TRUE(control);
        EXPECT_EQ(control->remote_endpoint().address(), from);
        page.send(bytes("subscribe", 1));
        const auto datagram = plugIn.receiveDatagram();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->second.address(), from);
    }
}

// What either side said last (a refusal, a "bye") reaches the other before the close does.
TEST_F(WebRelayTest, EitherSideClosingClosesTheOtherAfterItsLastWords) {
    {
        auto [page, control] = relayed();
        ASSERT_TRUE(control);
        asio::write(*control, asio::buffer(std::string("bye")));
        control->close();
        EXPECT_EQ(page->receive(), bytes("bye", 0));
        EXPECT_EQ(page->closeCode(), WebServer::instanceClosed);
    }
    {
        auto [page, control] = relayed();
        ASSERT_TRUE(control);
        page->send(bytes("bye", 0));
        bool done = false;
        page->ws.async_close(websocket::close_code::normal,
                             [&](beast::error_code) { done = true; });
        runUntil(page->io, done);
        EXPECT_EQ(plugIn.read(*control, 3), "bye");
        EXPECT_TRUE(plugIn.closedByRelay(*control));
    }
    for (int i = 0; i < 100 && server->pages() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->pages(), 0);
}

TEST_F(WebRelayTest, APageThatBreaksALimitIsClosedAndTheOthersGoOn) {
    WebServer::Limits limits;
    limits.pagesPerAddress = 2;
    limits.messageBytes = 1000;
    limits.burstBytes = 1500;
    limits.bytesPerSecond = 1;  // nothing comes back within a test's time
    start(limits);
    struct Case {
        const char* name;
        std::function<void(Page&)> misbehave;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"a message over the size", [](Page& p) { p.send(Bytes(1001, 0)); },
         websocket::close_code::too_big},
        {"more than its bytes per second",
         [](Page& p) {
             for (int i = 0; i < 3; ++i) p.send(Bytes(600, 0));
         },
         WebServer::limitBroken},
        {"a text message",
         [](Page& p) {
             p.ws.text(true);
             p.send(bytes("hello"));
         },
         websocket::close_code::bad_payload},
        {"an unknown kind", [](Page& p) { p.send(bytes("x", 7)); },
         websocket::close_code::bad_payload},
        {"a frame that is no WebSocket frame",
         [](Page& p) {
             const std::string garbage("\x82\x05hello", 7);  // unmasked, as no client may send
             asio::write(beast::get_lowest_layer(p.ws).socket(), asio::buffer(garbage));
         },
         websocket::close_code::protocol_error},
    };
    auto [good, goodControl] = relayed();
    ASSERT_TRUE(goodControl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [bad, badControl] = relayed();
        ASSERT_TRUE(badControl);
        Page third;
        ASSERT_FALSE(third.open(server->port(), "/relay?instance=A-1"));
        EXPECT_EQ(third.closeCode(), websocket::close_code::try_again_later)
            << "two pages at once from one address";
        c.misbehave(*bad);
        EXPECT_EQ(bad->closeCode(), c.code);
        EXPECT_TRUE(plugIn.closedByRelay(*badControl));
        good->send(bytes("still", 0));
        EXPECT_EQ(plugIn.read(*goodControl, 5), "still");
        for (int i = 0; i < 100 && server->pages() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace KaldroCompanion
