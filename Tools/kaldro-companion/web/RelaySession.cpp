/*
 * Relays between one page's WebSocket and a plug-in instance's TCP control connection and UDP
 * audio port, with a leading byte in each relayed message telling the two apart. start accepts or
 * refuses the page, accepted connects to the plug-in, and from then on the read and write methods
 * keep each other going through their completion handlers. Byte counts of the two queues decide
 * when reading pauses. close, pageGone and abort each set closing_, which stops those loops, and
 * give the page's place back through ended. No lock guards this state, so methods and handlers
 * must not run at the same time.
 */
#include "RelaySession.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace KaldroCompanion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// A close the other end does not finish, or a page that reads nothing, ends this soon.
constexpr auto closeDeadline = std::chrono::seconds(2);
// What a page sent before it went still reaches the plug-in within this.
constexpr auto flushDeadline = std::chrono::seconds(1);

}  // namespace

// No operation begins here: the handlers need shared_from_this, which works only once a shared_ptr
// owns the session.
RelaySession::RelaySession(std::shared_ptr<WebServer::Core> core, beast::tcp_stream stream,
                           std::shared_ptr<WebServer::Core::Slot> slot)
    : core_(std::move(core)),
      slot_(std::move(slot)),
      page_(std::move(stream)),
      control_(core_->io),
      audio_(core_->io),
      refresh_(core_->io),
      deadline_(core_->io) {}

asio::ip::address_v4 RelaySession::loopbackFor(const asio::ip::address& page) {
    std::array<std::uint8_t, 3> tail{};
    if (page.is_v4() || page.to_v6().is_v4_mapped()) {
        const auto v4 = page.is_v4() ? page.to_v4()
                                     : asio::ip::make_address_v4(asio::ip::v4_mapped, page.to_v6());
        const auto bytes = v4.to_bytes();
        tail = {bytes[1], bytes[2], bytes[3]};
    } else {
        std::uint32_t hash = 2166136261u;  // FNV-1a
        for (const auto byte : page.to_v6().to_bytes()) hash = (hash ^ byte) * 16777619u;
        tail = {static_cast<std::uint8_t>(hash >> 16), static_cast<std::uint8_t>(hash >> 8),
                static_cast<std::uint8_t>(hash)};
    }
    if (tail == std::array<std::uint8_t, 3>{0, 0, 0}) tail[2] = 1;
    if (tail == std::array<std::uint8_t, 3>{255, 255, 255}) tail[2] = 254;
    return asio::ip::address_v4({127, tail[0], tail[1], tail[2]});
}

void RelaySession::start(Request request, const std::string& instanceID) {
    instanceID_ = instanceID;
    const auto& limits = core_->settings.limits;
    const auto instance = core_->instance(instanceID);
    const auto from = core_->pagesFrom.find(slot_->from());
    const int fromHere = from == core_->pagesFrom.end() ? 0 : from->second;
    // A refusal is only noted here and sent after the handshake, because a close code and reason
    // can reach the page only over an established WebSocket.
    std::optional<std::pair<std::uint16_t, std::string>> refusal;
    if (!instance) {
        refusal = {WebServer::unknownInstance, "no such plug-in on this computer"};
    } else if (core_->pages.load() >= limits.pages || fromHere >= limits.pagesPerAddress) {
        refusal = {websocket::close_code::try_again_later, "too many pages at once"};
    } else {
        // Counted before the handshake, so that pages still connecting take up room too. counted_
        // records that ended has something to give back; a refused page never sets it.
        ++core_->pages;
        ++core_->pagesFrom[slot_->from()];
        counted_ = true;
    }
    // The stream's own deadline was the request's; the WebSocket keeps its own from here: a
    // page that goes quiet (and answers no ping) is let go.
    beast::get_lowest_layer(page_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = closeDeadline;
    timeouts.idle_timeout = limits.idle;
    timeouts.keep_alive_pings = true;
    page_.set_option(timeouts);
    page_.read_message_max(limits.messageBytes);
    page_.binary(true);
    // Pings and pongs are bytes from the page too.
    page_.control_callback(
        [weak = weak_from_this()](websocket::frame_type, beast::string_view payload) {
            const auto self = weak.lock();
            if (!self || self->closing_ || self->withinRate(payload.size() + 2)) return;
            asio::post(self->core_->io, [self] {
                self->close(WebServer::limitBroken, "more bytes per second than a page may send");
            });
        });
    page_.async_accept(request,
                       [self = shared_from_this(), instance, refusal](beast::error_code error) {
                           if (error) return self->ended();
                           if (refusal) return self->close(refusal->first, refusal->second);
                           self->accepted(*instance);
                       });
}

void RelaySession::accepted(const WebInstance& instance) {
    // Sessions that have ended leave expired entries behind; they are swept whenever a new one
    // joins.
    std::erase_if(core_->relays, [](const auto& relay) { return relay.expired(); });
    core_->relays.insert(weak_from_this());
    audioPort_ = instance.audioPort;
    controlBuffer_ = std::make_unique<std::array<std::uint8_t, 65536>>();
    audioBuffer_ = std::make_unique<std::array<std::uint8_t, 65536>>();
    const auto from = loopbackFor(slot_->from());
    beast::error_code error;
    // Each step runs only if the one before succeeded, so the first error is the one reported.
    // Port 0 lets the system choose. Audio is non-blocking because sendDatagram sends
    // synchronously and must not stall the other sessions' handlers.
    audio_.open(udp::v4(), error);
    if (!error) audio_.bind({from, 0}, error);
    if (!error) audio_.non_blocking(true, error);
    if (!error) control_.open(tcp::v4(), error);
    if (!error) control_.bind({from, 0}, error);
    if (error) {
        core_->report("web relay: no sockets for a page on " + from.to_string() + ": " +
                      error.message());
        return close(websocket::close_code::internal_error, "no socket for the page");
    }
    const tcp::endpoint plugIn{asio::ip::address_v4::loopback(), instance.controlPort};
    control_.async_connect(plugIn, [self = shared_from_this()](beast::error_code connectError) {
        // A close during the connect has already dealt with both sides, so its aborted connect
        // must not be taken for a refusal.
        if (self->closing_) return;
        if (connectError)
            return self->close(WebServer::instanceClosed, "the plug-in refused the connection");
        beast::error_code ignored;
        self->control_.set_option(tcp::no_delay(true), ignored);
        self->readControl();
        self->readAudio();
        // The page is not read before the connection stands: writeControl checks only that the
        // socket is open, which it is from control_.open onwards.
        self->readPage();
        self->writeControl();
        self->refreshAudioPort();
    });
}

// Looks the instance up again each second, so that a changed audio port is followed by both
// sendDatagram and the sender check in readAudio. The weak pointer keeps this endless timer from
// holding the session alive.
void RelaySession::refreshAudioPort() {
    refresh_.expires_after(std::chrono::seconds(1));
    refresh_.async_wait([weak = weak_from_this()](beast::error_code error) {
        const auto self = weak.lock();
        if (error || !self || self->closing_) return;
        // Gone from the list for a moment (a stale entry, standing by): keep the last port.
        if (const auto now = self->core_->instance(self->instanceID_))
            self->audioPort_ = now->audioPort;
        self->refreshAudioPort();
    });
}

void RelaySession::readPage() {
    // The WebSocket takes one read at a time, and both fromPage and writeControl may ask for the
    // next.
    if (readingPage_ || closing_) return;
    readingPage_ = true;
    page_.async_read(pageBuffer_,
                     [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                         self->readingPage_ = false;
                         // Closed by the page, or a frame the WebSocket layer refused (it has
                         // already closed the page with the reason).
                         if (error) return self->pageGone();
                         self->fromPage(bytes);
                     });
}

void RelaySession::fromPage(std::size_t bytes) {
    if (closing_) return;
    const auto* data = static_cast<const std::uint8_t*>(pageBuffer_.data().data());
    // The length is tested before the first byte is looked at, as an empty message has none.
    if (!page_.got_binary() || bytes < 1 || data[0] > datagram)
        return close(websocket::close_code::bad_payload,
                     "relay messages are binary and start with 0 (control) or 1 (datagram)");
    if (!withinRate(bytes)) {
        core_->report("web relay: a page sent more than it may; closed");
        return close(WebServer::limitBroken, "more bytes per second than a page may send");
    }
    if (data[0] == control) {
        toControl_.emplace_back(data + 1, data + bytes);
        // Counts the payload without its kind byte, exactly what is queued and what writeControl
        // later subtracts.
        toControlBytes_ += bytes - 1;
        writeControl();
    } else {
        sendDatagram(data + 1, bytes - 1);
    }
    // Must come after the last use of data, which points into this buffer, and before the next
    // read, which would otherwise append to the old message.
    pageBuffer_.consume(pageBuffer_.size());
    // A plug-in that does not read holds the page back, as a phone's own connection would.
    if (toControlBytes_ < core_->settings.limits.controlBacklogBytes) readPage();
}

// A token bucket shared by messages and control frames. With a burst of 1000 and 500 bytes per
// second, 800 bytes leave 200; one second later there are 700, and 900 more give -200, which is
// over the limit. The first call finds no earlier time and starts with a full bucket.
bool RelaySession::withinRate(std::size_t bytes) {
    const auto& limits = core_->settings.limits;
    const auto now = std::chrono::steady_clock::now();
    if (tokensAt_ == std::chrono::steady_clock::time_point{}) {
        tokens_ = limits.burstBytes;
    } else {
        const std::chrono::duration<double> passed = now - tokensAt_;
        tokens_ = std::min(limits.burstBytes, tokens_ + passed.count() * limits.bytesPerSecond);
    }
    tokensAt_ = now;
    tokens_ -= static_cast<double>(bytes);
    return tokens_ >= 0;
}

// One write at a time, so that messages keep their order on the stream. The front entry stays
// queued until its write completes, because the buffer only refers to its bytes.
void RelaySession::writeControl() {
    if (writingControl_ || toControl_.empty() || !control_.is_open()) return;
    writingControl_ = true;
    asio::async_write(
        control_, asio::buffer(toControl_.front()),
        [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->writingControl_ = false;
            if (error) {
                if (!self->closing_)
                    return self->close(WebServer::instanceClosed,
                                       "the plug-in closed the connection");
                // While closing, an error only ends the flush that pageGone left running; the page
                // needs no close any more.
                return self->closeInstanceSide();
            }
            self->toControlBytes_ -= self->toControl_.front().size();
            self->toControl_.pop_front();
            if (self->closing_) {
                // The page has gone: what it sent last (its "bye") still goes, then the rest.
                if (self->toControl_.empty()) return self->closeInstanceSide();
                return self->writeControl();
            }
            self->writeControl();
            if (self->toControlBytes_ < self->core_->settings.limits.controlBacklogBytes)
                self->readPage();
        });
}

void RelaySession::sendDatagram(const std::uint8_t* data, std::size_t size) {
    // Port 0 means the instance has no audio port at present, and the datagram is dropped.
    if (audioPort_ == 0) return;
    beast::error_code ignored;  // a datagram lost here is one the network could have lost
    audio_.send_to(asio::buffer(data, size), {asio::ip::address_v4::loopback(), audioPort_}, 0,
                   ignored);
}

void RelaySession::readControl() {
    if (readingControl_ || closing_ || closeWhenSent_) return;
    // Unread bytes stay in the TCP connection, so a slow page slows the plug-in down and no
    // control data is lost.
    if (toPageBytes_ >= core_->settings.limits.backlogBytes) return;  // resumed as it drains
    readingControl_ = true;
    control_.async_read_some(asio::buffer(*controlBuffer_), [self = shared_from_this()](
                                                                beast::error_code error,
                                                                std::size_t bytes) {
        self->readingControl_ = false;
        if (self->closing_) return;
        if (error) {
            // The plug-in ended: what it said last (a refusal, its "bye") reaches the page
            // before the close does.
            self->closeWhenSent_ = {WebServer::instanceClosed, "the plug-in closed the connection"};
            return self->writePage();
        }
        self->toPage(control, self->controlBuffer_->data(), bytes);
        self->readControl();
    });
}

void RelaySession::readAudio() {
    audio_.async_receive_from(
        asio::buffer(*audioBuffer_), audioFrom_,
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            // An abort means the socket was closed. Other errors skip one datagram and receiving
            // goes on.
            if (self->closing_ || error == asio::error::operation_aborted) return;
            const bool fromSender = !error && audioFromSender(self->audioFrom_, self->audioPort_);
            // Datagrams are dropped when the page is behind, where control bytes wait instead.
            if (fromSender &&
                self->toPageBytes_ < self->core_->settings.limits.datagramBacklogBytes)
                self->toPage(datagram, self->audioBuffer_->data(), bytes);
            self->readAudio();
        });
}

bool RelaySession::audioFromSender(const udp::endpoint& from, std::uint16_t port) {
    return port != 0 && from.address() == asio::ip::address_v4::loopback() && from.port() == port;
}

void RelaySession::toPage(Kind kind, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> message;
    message.reserve(size + 1);
    message.push_back(kind);
    message.insert(message.end(), data, data + size);
    // The kind byte counts here: 100 bytes of payload add 101, and writePage subtracts the same
    // message size.
    toPageBytes_ += message.size();
    toPage_.push_back(std::move(message));
    writePage();
}

void RelaySession::writePage() {
    if (writingPage_ || closing_) return;
    if (toPage_.empty()) {
        // The postponed close goes out only once the queue is empty, so the plug-in's last words
        // come before it.
        if (closeWhenSent_) close(closeWhenSent_->first, closeWhenSent_->second);
        return;
    }
    writingPage_ = true;
    page_.async_write(asio::buffer(toPage_.front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->writingPage_ = false;
                          // Settled before the checks below, so that queue and count agree however
                          // the write ended.
                          self->toPageBytes_ -= self->toPage_.front().size();
                          self->toPage_.pop_front();
                          if (self->closing_) return;
                          if (error) return self->pageGone();
                          self->readControl();  // held back while the page was behind
                          self->writePage();
                      });
}

// Ends the session with a code and reason for the page; only the first call has an effect. The
// plug-in's side closes at once, while the page's place stays taken until the WebSocket close
// completes or its deadline cuts the socket.
void RelaySession::close(std::uint16_t code, const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    closeInstanceSide();
    if (!page_.is_open()) return ended();
    // A page that reads nothing would hold the close (behind a write that never ends) forever.
    deadline_.expires_after(closeDeadline);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code error) {
        if (const auto self = weak.lock(); self && !error) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->page_).socket().close(ignored);
        }
    });
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    page_.async_close(why, [self = shared_from_this()](beast::error_code) {
        self->deadline_.cancel();
        self->ended();
    });
}

// For a page that is already lost, so no close frame is sent. Audio stops at once, but control
// bytes still queued go on through writeControl, whose pending handler keeps the session alive
// until they are sent or flushDeadline passes. The page's place is free without waiting for that.
void RelaySession::pageGone() {
    if (closing_) return ended();
    closing_ = true;
    refresh_.cancel();
    beast::error_code ignored;
    if (audio_.is_open()) audio_.close(ignored);
    if (control_.is_open() && (writingControl_ || !toControl_.empty())) {
        deadline_.expires_after(flushDeadline);
        deadline_.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (const auto self = weak.lock(); self && !error) self->closeInstanceSide();
        });
    } else {
        closeInstanceSide();
    }
    ended();
}

void RelaySession::abort() {
    // Set first, so that the handlers of the operations cut off below do not start new ones. The
    // page gets no close frame.
    closing_ = true;
    deadline_.cancel();
    closeInstanceSide();
    beast::error_code ignored;
    beast::get_lowest_layer(page_).socket().close(ignored);
    ended();
}

// May run more than once, as several endings lead here; the open checks make a repeat do nothing.
void RelaySession::closeInstanceSide() {
    beast::error_code ignored;
    refresh_.cancel();
    if (control_.is_open()) {
        control_.shutdown(tcp::socket::shutdown_both, ignored);
        control_.close(ignored);
    }
    if (audio_.is_open()) audio_.close(ignored);
}

void RelaySession::ended() {
    // More than one ending can arrive here for the same page, and clearing counted_ lets only the
    // first lower the counts.
    if (!counted_) return;
    counted_ = false;
    --core_->pages;
    const auto from = core_->pagesFrom.find(slot_->from());
    // An address's entry goes with its last page, so the map does not grow with every address
    // seen: 2 becomes 1 and stays, 1 becomes 0 and is erased.
    if (from != core_->pagesFrom.end() && --from->second <= 0) core_->pagesFrom.erase(from);
}

}  // namespace KaldroCompanion
