#include "WebServer.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

constexpr auto requestTimeout = std::chrono::seconds(10);
constexpr std::uint32_t headerLimit = 8192;

// The page may load only itself, talk only to this server, and run the audio worklet it makes
// from a blob.
constexpr const char* contentPolicy =
    "default-src 'self'; script-src 'self' blob:; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'";

// The value of `key` in a query of `name=value` pairs; absent when missing or repeated.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == key) {
            if (found) return std::nullopt;
            found = std::string(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return found;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<WebServer::Core> core, tcp::socket socket)
        : core_(std::move(core)), stream_(std::move(socket)) {}

    void read() {
        parser_.emplace();
        parser_->header_limit(headerLimit);
        parser_->body_limit(1024);
        stream_.expires_after(requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (!error) self->answer(self->parser_->release());
                         });
    }

  private:
    void answer(http::request<http::string_body> request) {
        const std::string_view target(request.target().data(), request.target().size());
        const auto question = target.find('?');
        const auto path = target.substr(0, question);
        const auto query =
            question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

        if (beast::websocket::is_upgrade(request)) {
            const auto instance = queryValue(query, "instance");
            if (path != "/relay" || !instance || !Monitor::MonitorRegistry::isSafeName(*instance))
                return respond(request, http::status::not_found, "text/plain", "no such relay\n");
            auto relay = std::make_shared<RelaySession>(core_, std::move(stream_));
            return relay->start(std::move(request), *instance);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return respond(request, http::status::method_not_allowed, "text/plain", "only GET\n");
        if (path == "/instances") {
            return respond(
                request, http::status::ok, "application/json",
                webInstancesJSON(core_->settings.instances ? core_->settings.instances()
                                                           : std::vector<WebInstance>{}));
        }
        const auto file = core_->files.find(std::string(path));
        if (file == core_->files.end())
            return respond(request, http::status::not_found, "text/plain", "not found\n");
        respond(request, http::status::ok, file->second.contentType, file->second.body);
    }

    void respond(const http::request<http::string_body>& request, http::status status,
                 const std::string& type, std::string body) {
        auto response = std::make_shared<http::response<http::string_body>>(
            status, request.version(), std::move(body));
        response->set(http::field::server, "kaldro-companion");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy", contentPolicy);
        response->keep_alive(request.keep_alive());
        response->prepare_payload();
        if (request.method() == http::verb::head) response->body().clear();
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                if (error || !response->keep_alive()) {
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->read();
            });
    }

    std::shared_ptr<WebServer::Core> core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void acceptNext(const std::shared_ptr<WebServer::Core>& core) {
    core->acceptor.async_accept([core](beast::error_code error, tcp::socket socket) {
        if (core->stopping) return;
        if (!error) std::make_shared<HttpSession>(core, std::move(socket))->read();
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

}  // namespace

tl::expected<std::unique_ptr<WebServer>, std::string> WebServer::start(Settings settings) {
    auto core = std::make_shared<Core>(std::move(settings));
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
            core->files["/" + std::string(file.name)] = {file.type, *body};
        }
        core->files["/"] = core->files["/index.html"];
    }
    beast::error_code error;
    const auto address = asio::ip::make_address(core->settings.address, error);
    if (error) return tl::unexpected("no such address: " + core->settings.address);
    const tcp::endpoint endpoint{address, core->settings.port};
    core->acceptor.open(endpoint.protocol(), error);
    if (!error && address.is_v6()) core->acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) core->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) core->acceptor.bind(endpoint, error);
    if (!error) core->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return tl::unexpected("cannot listen on port " + std::to_string(core->settings.port) +
                              ": " + error.message());
    const auto port = core->acceptor.local_endpoint().port();
    acceptNext(core);
    return std::unique_ptr<WebServer>(new WebServer(std::move(core), port));
}

WebServer::WebServer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port), thread_([core = core_] { core->io.run(); }) {}

WebServer::~WebServer() {
    // Pages are told the server goes; a short grace lets the close frames leave.
    asio::post(core_->io, [core = core_] {
        core->stopping = true;
        beast::error_code ignored;
        core->acceptor.close(ignored);
        for (const auto& weak : core->relays) {
            if (const auto relay = weak.lock())
                relay->close(beast::websocket::close_code::going_away, "the companion stops");
        }
        auto grace = std::make_shared<asio::steady_timer>(core->io, std::chrono::milliseconds(200));
        grace->async_wait([core, grace](beast::error_code) { core->io.stop(); });
    });
    thread_.join();
}

int WebServer::pages() const {
    return core_->pages.load();
}

}  // namespace KaldroCompanion
