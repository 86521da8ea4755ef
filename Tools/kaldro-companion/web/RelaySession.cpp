#include "RelaySession.h"

#include <algorithm>

namespace KaldroCompanion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;

RelaySession::RelaySession(std::shared_ptr<WebServer::Core> core, beast::tcp_stream stream)
    : core_(std::move(core)),
      page_(std::move(stream)),
      control_(core_->io),
      audio_(core_->io),
      refresh_(core_->io) {}

void RelaySession::start(Request request, const std::string& instanceID) {
    instanceID_ = instanceID;
    const auto& limits = core_->settings.limits;
    const bool room = core_->pages.load() < limits.pages;
    if (room) {
        ++core_->pages;
        counted_ = true;
    }
    // The stream's own deadline was the request's; the WebSocket keeps its own from here.
    beast::get_lowest_layer(page_).expires_never();
    page_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    page_.read_message_max(limits.messageBytes);
    page_.binary(true);
    page_.async_accept(request, [self = shared_from_this(), instance = core_->instance(instanceID),
                                 room](beast::error_code error) {
        if (error) return self->ended();
        self->accepted(instance, room);
    });
}

void RelaySession::accepted(std::optional<WebInstance> instance, bool room) {
    if (!room) return close(websocket::close_code::try_again_later, "too many pages at once");
    if (!instance) return close(WebServer::unknownInstance, "no such plug-in on this computer");
    std::erase_if(core_->relays, [](const auto& relay) { return relay.expired(); });
    core_->relays.insert(weak_from_this());
    audioPort_ = instance->audioPort;
    beast::error_code error;
    audio_.open(udp::v4(), error);
    if (!error) audio_.bind({asio::ip::address_v4::loopback(), 0}, error);
    if (!error) audio_.non_blocking(true, error);
    if (error) {
        core_->report("web relay: no UDP socket for a page: " + error.message());
        return close(websocket::close_code::internal_error, "no UDP socket");
    }
    const tcp::endpoint plugIn{asio::ip::address_v4::loopback(), instance->controlPort};
    control_.async_connect(plugIn, [self = shared_from_this()](beast::error_code connectError) {
        if (self->closing_) return;
        if (connectError)
            return self->close(WebServer::instanceClosed, "the plug-in refused the connection");
        beast::error_code ignored;
        self->control_.set_option(tcp::no_delay(true), ignored);
        self->readControl();
        self->readAudio();
        self->readPage();
        self->writeControl();
        self->refreshAudioPort();
    });
}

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
    page_.async_read(pageBuffer_,
                     [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                         // Closed by the page, or a frame the WebSocket layer refused (it has
                         // already closed the page with the reason): the instance's side goes too.
                         if (error) return self->finish();
                         self->fromPage(bytes);
                     });
}

void RelaySession::fromPage(std::size_t bytes) {
    if (closing_) return;
    const auto* data = static_cast<const std::uint8_t*>(pageBuffer_.data().data());
    if (!page_.got_binary() || bytes < 1 || data[0] > datagram)
        return close(websocket::close_code::bad_payload,
                     "relay messages are binary and start with 0 (control) or 1 (datagram)");
    if (!withinRate(bytes)) {
        core_->report("web relay: a page sent more than it may; closed");
        return close(WebServer::limitBroken, "more bytes per second than a page may send");
    }
    if (data[0] == control) {
        toControl_.emplace_back(data + 1, data + bytes);
        writeControl();
    } else {
        sendDatagram(data + 1, bytes - 1);
    }
    pageBuffer_.consume(pageBuffer_.size());
    readPage();
}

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

void RelaySession::writeControl() {
    if (writingControl_ || toControl_.empty() || closing_ || !control_.is_open()) return;
    writingControl_ = true;
    asio::async_write(control_, asio::buffer(toControl_.front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->writingControl_ = false;
                          if (self->closing_) return;
                          if (error)
                              return self->close(WebServer::instanceClosed,
                                                 "the plug-in closed the connection");
                          self->toControl_.pop_front();
                          self->writeControl();
                      });
}

void RelaySession::sendDatagram(const std::uint8_t* data, std::size_t size) {
    if (audioPort_ == 0) return;
    beast::error_code ignored;  // a datagram lost here is one the network could have lost
    audio_.send_to(asio::buffer(data, size), {asio::ip::address_v4::loopback(), audioPort_}, 0,
                   ignored);
}

void RelaySession::readControl() {
    control_.async_read_some(
        asio::buffer(controlBuffer_),
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            if (self->closing_) return;
            if (error)
                return self->close(WebServer::instanceClosed, "the plug-in closed the connection");
            self->toPage(control, self->controlBuffer_.data(), bytes);
            // A page that does not keep up holds the plug-in's side back, as a slow phone would.
            if (self->toPageBytes_ < self->core_->settings.limits.backlogBytes) self->readControl();
        });
}

void RelaySession::readAudio() {
    audio_.async_receive_from(
        asio::buffer(audioBuffer_), audioFrom_,
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            if (self->closing_ || error == asio::error::operation_aborted) return;
            const bool fromSender = !error && audioFromSender(self->audioFrom_, self->audioPort_);
            if (fromSender &&
                self->toPageBytes_ < self->core_->settings.limits.datagramBacklogBytes)
                self->toPage(datagram, self->audioBuffer_.data(), bytes);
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
    toPageBytes_ += message.size();
    toPage_.push_back(std::move(message));
    writePage();
}

void RelaySession::writePage() {
    if (writingPage_ || toPage_.empty() || closing_) return;
    writingPage_ = true;
    page_.async_write(asio::buffer(toPage_.front()), [self = shared_from_this()](
                                                         beast::error_code error, std::size_t) {
        self->writingPage_ = false;
        const auto sent = self->toPage_.front().size();
        const bool wasHeld = self->toPageBytes_ >= self->core_->settings.limits.backlogBytes;
        self->toPageBytes_ -= sent;
        self->toPage_.pop_front();
        if (self->closing_) return;
        if (error) return self->finish();
        if (wasHeld && self->toPageBytes_ < self->core_->settings.limits.backlogBytes)
            self->readControl();
        self->writePage();
    });
}

void RelaySession::close(std::uint16_t code, const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    closeInstanceSide();
    if (!page_.is_open()) return ended();
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    page_.async_close(why, [self = shared_from_this()](beast::error_code) { self->ended(); });
}

void RelaySession::finish() {
    closing_ = true;
    closeInstanceSide();
    ended();
}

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
    if (!counted_) return;
    counted_ = false;
    --core_->pages;
}

}  // namespace KaldroCompanion
