#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "WebCore.h"

namespace KaldroCompanion {

// One page's relay: its WebSocket, one TCP connection to the instance's control port and one
// UDP socket towards its audio sender, both on loopback. Either side closing closes the other.
// The web server's thread only.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    RelaySession(std::shared_ptr<WebServer::Core> core, boost::beast::tcp_stream stream);
    // Takes the upgrade for the instance named in the request, or refuses it with a reason.
    void start(Request request, const std::string& instanceID);
    // Closes the page with `code` and its reason, and the instance's side.
    void close(std::uint16_t code, const std::string& reason);

  private:
    enum Kind : std::uint8_t { control = 0, datagram = 1 };

    void accepted(std::optional<WebInstance> instance, bool room);
    void readPage();
    void fromPage(std::size_t bytes);
    void readControl();
    void readAudio();
    void toPage(Kind kind, const std::uint8_t* data, std::size_t size);
    void writePage();
    void writeControl();
    void sendDatagram(const std::uint8_t* data, std::size_t size);
    bool withinRate(std::size_t bytes);
    void refreshAudioPort();
    static bool audioFromSender(const boost::asio::ip::udp::endpoint& from, std::uint16_t port);
    void finish();  // the page's side has gone: the instance's goes too
    void closeInstanceSide();
    void ended();

    std::shared_ptr<WebServer::Core> core_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> page_;
    boost::asio::ip::tcp::socket control_;
    boost::asio::ip::udp::socket audio_;
    boost::asio::ip::udp::endpoint audioFrom_;
    std::string instanceID_;
    std::uint16_t audioPort_ = 0;
    boost::asio::steady_timer refresh_;  // the instance's audio port moves with its sender

    boost::beast::flat_buffer pageBuffer_;
    std::array<std::uint8_t, 65536> controlBuffer_{};
    std::array<std::uint8_t, 65536> audioBuffer_{};

    std::deque<std::vector<std::uint8_t>> toPage_;  // each message with its kind byte
    std::size_t toPageBytes_ = 0;
    bool writingPage_ = false;
    std::deque<std::vector<std::uint8_t>> toControl_;
    bool writingControl_ = false;

    double tokens_ = 0;
    std::chrono::steady_clock::time_point tokensAt_;
    bool counted_ = false;  // among the server's pages
    bool closing_ = false;
};

}  // namespace KaldroCompanion
