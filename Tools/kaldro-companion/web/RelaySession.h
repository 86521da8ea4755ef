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
#include <optional>
#include <string>
#include <vector>

#include "WebCore.h"

namespace KaldroCompanion {

// One page's relay: its WebSocket, one TCP connection to the instance's control port and one
// UDP socket towards its audio sender, both on loopback from an address of their own for the
// page's address (so that the plug-in's limits per address hold for pages as for phones).
// Either side closing closes the other, after what was already on its way has been passed on.
// The web server's thread only.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    RelaySession(std::shared_ptr<WebServer::Core> core, boost::beast::tcp_stream stream,
                 std::shared_ptr<WebServer::Core::Slot> slot);
    // Takes the upgrade for the instance named in the request, or refuses it with a reason.
    void start(Request request, const std::string& instanceID);
    // Closes the page with `code` and its reason, and the instance's side.
    void close(std::uint16_t code, const std::string& reason);
    // Drops both sides at once (the server stops).
    void abort();

    // The loopback address the relay speaks from for a page at `page`: 127 and the address's
    // last three bytes (a hash of it for IPv6), never 127.0.0.0.
    static boost::asio::ip::address_v4 loopbackFor(const boost::asio::ip::address& page);

  private:
    enum Kind : std::uint8_t { control = 0, datagram = 1 };

    void accepted(const WebInstance& instance);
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
    void pageGone();  // the page's side has ended: what it sent goes on, then the rest closes
    void closeInstanceSide();
    void ended();

    std::shared_ptr<WebServer::Core> core_;
    std::shared_ptr<WebServer::Core::Slot> slot_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> page_;
    boost::asio::ip::tcp::socket control_;
    boost::asio::ip::udp::socket audio_;
    boost::asio::ip::udp::endpoint audioFrom_;
    std::string instanceID_;
    std::uint16_t audioPort_ = 0;
    boost::asio::steady_timer refresh_;   // the instance's audio port moves with its sender
    boost::asio::steady_timer deadline_;  // a close that the other end does not finish

    boost::beast::flat_buffer pageBuffer_;
    std::unique_ptr<std::array<std::uint8_t, 65536>> controlBuffer_, audioBuffer_;

    std::deque<std::vector<std::uint8_t>> toPage_;  // each message with its kind byte
    std::size_t toPageBytes_ = 0;
    bool writingPage_ = false;
    std::deque<std::vector<std::uint8_t>> toControl_;
    std::size_t toControlBytes_ = 0;
    bool writingControl_ = false;
    bool readingControl_ = false;
    bool readingPage_ = false;
    std::optional<std::pair<std::uint16_t, std::string>> closeWhenSent_;  // the plug-in ended

    double tokens_ = 0;
    std::chrono::steady_clock::time_point tokensAt_;
    bool counted_ = false;  // among the server's pages
    bool closing_ = false;
};

}  // namespace KaldroCompanion
