/*
 * Serves the page's files, the instance list and the upgrade to a relay, on one thread that runs
 * the core's io_context. Each accepted connection takes a slot against the limits and becomes an
 * HttpSession, which reads a request, answers it and reads the next, until it closes or hands its
 * stream and slot to a RelaySession. Handlers share the Core without locks because they all run on
 * that thread. The files are loaded and the port is bound before the thread starts, and stopping
 * is posted to it.
 */
#include "WebServer.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "Monitor/registry/MonitorRegistry.h"
#include "RelaySession.h"
#include "WebCore.h"

namespace KaldroCompanion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Counted from the start of each read, so it also limits how long a kept connection may sit idle
// between requests.
constexpr auto requestTimeout = std::chrono::seconds(10);
constexpr std::uint32_t headerLimit = 8192;
constexpr auto acceptPause = std::chrono::milliseconds(100);

// The page may load only itself, talk only to this server, and run the audio worklet it makes
// from a blob. The WebSocket's own address is named too: older Safari does not count it as
// 'self'.
std::string contentPolicy(std::string_view host) {
    return "default-src 'self'; script-src 'self' blob:; connect-src 'self' ws://" +
           std::string(host) + " wss://" + std::string(host) +
           "; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

// Only the names a browser on the LAN reaches this computer by: an address, "localhost" or a
// multicast DNS name. Any other name is one somebody's DNS points here, to read the instance
// list or open a relay from their own site.
bool allowedHost(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    beast::error_code error;
    // An IPv6 address has colons of its own, so it is taken from between the brackets:
    // "[::1]:8770" gives "::1".
    if (host.front() == '[') {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return false;
        asio::ip::make_address_v6(std::string(host.substr(1, end - 1)), error);
        return !error;
    }
    std::string name(host.substr(0, host.rfind(':')));
    asio::ip::make_address_v4(name, error);
    if (!error) return true;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A full DNS name may end in a dot, so "pc.local." counts as "pc.local". The size test below
    // refuses a bare ".local", which has exactly six characters.
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name == "localhost" || (name.size() > 6 && name.ends_with(".local"));
}

// The value of `key` in a query of `name=value` pairs; absent when missing or repeated.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == key) {
            if (found) return std::nullopt;
            // The value is taken as it stands, with no percent-decoding, and copied so that it
            // outlives the request. The loop goes on to the end to notice a second pair with the
            // same key.
            found = std::string(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return found;
}

std::shared_ptr<const std::string> text(std::string body) {
    return std::make_shared<const std::string>(std::move(body));
}

// One HTTP connection, kept alive by the handler of whatever read or write is pending. When a
// handler returns without starting another, the last reference goes, and with it the socket, the
// closer and this session's hold on the slot.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<WebServer::Core> core, tcp::socket socket,
                std::shared_ptr<WebServer::Core::Slot> slot)
        : core_(std::move(core)), stream_(std::move(socket)), slot_(std::move(slot)) {}
    // Also runs after a handover to a relay, when the closer is already gone; erasing a missing
    // key does nothing.
    ~HttpSession() { core_->closers.erase(this); }

    // Must be called on an object already held by a shared_ptr. The closer holds a weak reference,
    // since a strong one in the core's map would keep the session alive and its destructor would
    // not run.
    void start() {
        // So that a stopping server can close a connection that waits for its next request.
        core_->closers[this] = [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
            }
        };
        read();
    }

  private:
    void read() {
        // A parser serves a single message, so each request gets a new one. The buffer stays, as
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(headerLimit);
        parser_->body_limit(1024);
        stream_.expires_after(requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             // On a timeout, a broken connection or a request over the limits
                             // nothing is answered: the session ends with this handler.
                             if (!error) self->answer(self->parser_->release());
                         });
    }

    void answer(http::request<http::string_body> request) {
        ++requests_;
        // This view, and those cut from it, point into the request, so they hold only until it is
        // moved or destroyed.
        const std::string_view target(request.target().data(), request.target().size());
        const auto question = target.find('?');
        const auto path = target.substr(0, question);
        const auto query =
            question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
        const std::string_view host(request[http::field::host].data(),
                                    request[http::field::host].size());
        // Comes before any routing, so that upgrades, the instance list and files are all refused
        // under a foreign name.
        if (!allowedHost(host))
            return respond(request, http::status::forbidden, "text/plain", text("unknown host\n"));

        if (beast::websocket::is_upgrade(request)) {
            const std::string origin(request[http::field::origin]);
            const auto instance = queryValue(query, "instance");
            if (origin != "http://" + std::string(host) && origin != "https://" + std::string(host))
                return respond(request, http::status::forbidden, "text/plain",
                               text("a relay is only for this server's own page\n"));
            if (path != "/relay" || !instance || !Monitor::MonitorRegistry::isSafeName(*instance))
                return respond(request, http::status::not_found, "text/plain",
                               text("no such relay\n"));
            // The stream leaves this session, so its closer must go first. The slot is shared with
            // the relay, which keeps the connection counted after this session ends. The
            // instance's name is a copy of its own and survives the move of the request.
            core_->closers.erase(this);
            auto relay = std::make_shared<RelaySession>(core_, std::move(stream_), slot_);
            return relay->start(std::move(request), *instance);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return respond(request, http::status::method_not_allowed, "text/plain",
                           text("only GET\n"));
        if (path == "/instances")
            return respond(request, http::status::ok, "application/json",
                           text(webInstancesJSON(core_->instances())));
        const auto file = core_->files.find(std::string(path));
        if (file == core_->files.end())
            return respond(request, http::status::not_found, "text/plain", text("not found\n"));
        respond(request, http::status::ok, file->second.contentType, file->second.body);
    }

    void respond(const http::request<http::string_body>& request, http::status status,
                 const std::string& type, std::shared_ptr<const std::string> body) {
        // The span body only points at the characters. The write's handler therefore holds both
        // the response and the body until the last byte is out.
        auto response = std::make_shared<http::response<http::span_body<const char>>>(
            status, request.version());
        response->set(http::field::server, "kaldro-companion");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Referrer-Policy", "no-referrer");
        const std::string_view host(request[http::field::host].data(),
                                    request[http::field::host].size());
        // Host is copied into this header, so only a name that passed the check gets there; the
        // refusal of an unknown host goes out without a policy.
        if (allowedHost(host)) response->set("Content-Security-Policy", contentPolicy(host));
        // A HEAD answer carries no body, but the length set below is still that of the full
        // content, as for GET.
        if (request.method() != http::verb::head) response->body() = {body->data(), body->size()};
        // The count includes the request being answered: with a limit of 3, the third answer
        // announces the close.
        response->keep_alive(request.keep_alive() &&
                             requests_ < core_->settings.limits.requestsPerConnection);
        response->content_length(body->size());
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response, body](beast::error_code error, std::size_t) {
                if (error || !response->keep_alive()) {
                    beast::error_code ignored;
                    // Ending only the sending side lets the answer arrive in full before the end
                    // of the stream. The socket itself closes when the session is destroyed.
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                // The next read starts only after the write is done, so requests sent in a row are
                // answered in order and no two writes overlap.
                self->read();
            });
    }

    std::shared_ptr<WebServer::Core> core_;
    beast::tcp_stream stream_;
    std::shared_ptr<WebServer::Core::Slot> slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    int requests_ = 0;
};

// Keeps a single accept pending: each completion handles its socket and then asks for the next.
// Without that call at the end the server would take no more connections.
void acceptNext(const std::shared_ptr<WebServer::Core>& core) {
    core->acceptor.async_accept([core](beast::error_code error, tcp::socket socket) {
        // Closing the acceptor completes the pending accept with an error. This test comes first
        // so that a stop is not taken for a failure to retry.
        if (core->stopping) return;
        if (error) {
            // Out of descriptors, say: wait a little rather than spin on a listening socket
            // that stays ready.
            auto pause = std::make_shared<asio::steady_timer>(core->io, acceptPause);
            pause->async_wait([core, pause](beast::error_code) {
                if (!core->stopping) acceptNext(core);
            });
            return;
        }
        beast::error_code ignored;
        // If the peer has already gone, the call gives an empty endpoint, and the connection is
        // counted under the unspecified address.
        const auto from = socket.remote_endpoint(ignored).address();
        const auto& limits = core->settings.limits;
        const auto here = core->connectionsFrom.find(from);
        // Checked before the slot is made, because the slot's constructor raises both counts. A
        // connection over either limit is closed without an answer, which costs neither a session
        // nor a read.
        if (core->connections >= limits.connections ||
            (here != core->connectionsFrom.end() && here->second >= limits.connectionsPerAddress)) {
            socket.close(ignored);
        } else {
            auto slot = std::make_shared<WebServer::Core::Slot>(core, from);
            std::make_shared<HttpSession>(core, std::move(socket), std::move(slot))->start();
        }
        acceptNext(core);
    });
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return body.str();
}

// Opens, binds and listens; the error otherwise.
beast::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    beast::error_code error;
    acceptor.open(endpoint.protocol(), error);
    // Has to be set before the bind. It lets one IPv6 socket take IPv4 clients as well, whose
    // addresses then appear in mapped form, such as ::ffff:192.168.1.20.
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    // Allows a restart to bind the port while connections of the previous run still linger in
    // TIME_WAIT.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Leaves the acceptor closed after a failure, as the caller may try again with IPv4 and an
    // open acceptor cannot be opened twice.
    if (error && acceptor.is_open()) {
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

}  // namespace

// Everything that can fail with a message does so here, before the thread exists: a missing page
// file, a bad address, a port that cannot be bound.
tl::expected<std::unique_ptr<WebServer>, std::string> WebServer::start(Settings settings) {
    auto core = std::make_shared<Core>(std::move(settings));
    // With no page directory the file map stays empty; the instance list and the relay still work.
    if (!core->settings.page.empty()) {
        const struct {
            const char* name;
            const char* type;
        } pageFiles[] = {{"index.html", "text/html; charset=utf-8"},
                         {"app.js", "text/javascript; charset=utf-8"},
                         {"app.css", "text/css; charset=utf-8"}};
        for (const auto& file : pageFiles) {
            auto body = readFile(core->settings.page / file.name);
            if (!body)
                return tl::unexpected("the page is not built: no " +
                                      (core->settings.page / file.name).string());
            core->files["/" + std::string(file.name)] = {file.type, text(std::move(*body))};
        }
        // Copies the entry but shares its body, so the page is held in memory once for both paths.
        core->files["/"] = core->files["/index.html"];
    }
    beast::error_code error;
    const auto address = asio::ip::make_address(core->settings.address, error);
    if (error) return tl::unexpected("no such address: " + core->settings.address);
    error = listen(core->acceptor, {address, core->settings.port});
    // Every interface, where this machine has no IPv6: IPv4's.
    if (error && address == asio::ip::address_v6::any())
        error = listen(core->acceptor, {asio::ip::address_v4::any(), core->settings.port});
    if (error)
        return tl::unexpected("cannot listen on port " + std::to_string(core->settings.port) +
                              ": " + error.message());
    // Asked of the socket, not taken from the settings: with port 0 the system picks a free one.
    const auto port = core->acceptor.local_endpoint().port();
    // Must come before the thread starts, since run() returns at once when the io_context has no
    // work.
    acceptNext(core);
    return std::unique_ptr<WebServer>(new WebServer(std::move(core), port));
}

// The thread's function copies core_, so that member has to be declared before thread_. The copy
// keeps the core alive for as long as run() is going.
WebServer::WebServer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port), thread_([core = core_] { core->io.run(); }) {}

// Blocks until the server's thread has ended, so it must not run on that thread, which would wait
// for itself.
WebServer::~WebServer() {
    // Pages are told the server goes; a short grace lets the close frames leave, then whatever
    // is still open is closed.
    asio::post(core_->io, [core = core_] {
        // Set before the acceptor closes, so that the accept handler this cancels already finds it
        // and does not start over.
        core->stopping = true;
        beast::error_code ignored;
        core->acceptor.close(ignored);
        for (const auto& weak : core->relays) {
            if (const auto relay = weak.lock())
                relay->close(beast::websocket::close_code::going_away, "the companion stops");
        }
        auto grace = std::make_shared<asio::steady_timer>(core->io, std::chrono::milliseconds(200));
        grace->async_wait([core, grace](beast::error_code) {
            for (const auto& weak : core->relays) {
                if (const auto relay = weak.lock()) relay->abort();
            }
            // Works on a copy, because a session that ends during the loop erases its own entry
            // from the core's map.
            const auto closers = core->closers;
            for (const auto& [session, close] : closers) close();
            // Makes run() return even if handlers are still waiting; otherwise the join could hang
            // on them.
            core->io.stop();
        });
    });
    thread_.join();
}

// Can be called from other threads because the count is atomic.
int WebServer::pages() const {
    return core_->pages.load();
}

}  // namespace KaldroCompanion
