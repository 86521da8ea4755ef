#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Monitor/audio/AudioSender.h"
#include "Platform/foundation/Bytes.h"

namespace TestSupport {

// Audio senders' UDP sockets kept in memory: each socket the sender opens gets a made-up port,
// its receive thread takes subscribe datagrams the test delivers, and every datagram it sends
// is kept with both ports for the test to read. Nothing leaves the process, and a sender stops
// within a millisecond because its receive waits no longer than that. Thread-safe.
class SenderAir {
  public:
    struct Sent {
        std::uint16_t fromPort = 0;  // the sender's
        std::uint16_t toPort = 0;
        Platform::Bytes datagram;
        double stamp = 0;  // what `Hooks::stamp` said on the sending thread
    };

    // Optional; called on the sender's own threads, outside the air's lock.
    struct Hooks {
        std::function<void()> receiving;                       // a receive begins
        std::function<void(std::uint16_t fromPort)> received;  // a datagram is handed over
        std::function<double()> stamp;                         // for each datagram sent
    };
    void setHooks(Hooks hooks) { state_->hooks = std::move(hooks); }  // before `calls`

    // The calls to give an `AudioSender` (through its options). They keep the air alive.
    Monitor::AudioSender::SocketCalls calls() {
        Monitor::AudioSender::SocketCalls made;
        const auto state = state_;
        made.socket = [state](int domain, int type, int protocol) {
            const int fd = ::socket(domain, type, protocol);  // a real number, never bound
            if (fd < 0) return fd;
            std::lock_guard hold(state->lock);
            state->sockets[fd].port = state->nextPort++;
            ++state->opened;
            return fd;
        };
        made.bind = [](int, const sockaddr*, socklen_t) { return 0; };
        made.getsockname = [state](int fd, sockaddr* address, socklen_t* length) {
            std::lock_guard hold(state->lock);
            const auto found = state->sockets.find(fd);
            if (found == state->sockets.end()) return errno = EBADF, -1;
            sockaddr_in6 bound{};
            bound.sin6_family = AF_INET6;
            bound.sin6_port = htons(found->second.port);
            std::memcpy(address, &bound, std::min<std::size_t>(*length, sizeof bound));
            *length = sizeof bound;
            return 0;
        };
        made.sendto = [state](int fd, const void* data, std::size_t size, int, const sockaddr* to,
                              socklen_t) -> ssize_t {
            const double stamp = state->hooks.stamp ? state->hooks.stamp() : 0;
            std::lock_guard hold(state->lock);
            const auto found = state->sockets.find(fd);
            if (found == state->sockets.end()) return errno = EBADF, -1;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            state->sent.push_back({found->second.port, portOf(to), {bytes, bytes + size}, stamp});
            return static_cast<ssize_t>(size);
        };
        made.recvfrom = [state](int fd, void* buffer, std::size_t size, int, sockaddr* from,
                                socklen_t* fromLength) -> ssize_t {
            if (state->hooks.receiving) state->hooks.receiving();
            std::unique_lock hold(state->lock);
            auto found = state->sockets.find(fd);
            if (found == state->sockets.end()) return errno = EBADF, -1;
            state->arrived.wait_for(hold, std::chrono::milliseconds(1), [&] {
                found = state->sockets.find(fd);
                return found == state->sockets.end() || !found->second.inbox.empty();
            });
            if (found == state->sockets.end() || found->second.inbox.empty())
                return errno = EAGAIN, -1;
            auto [port, datagram] = std::move(found->second.inbox.front());
            found->second.inbox.pop_front();
            sockaddr_in6 sender{};
            sender.sin6_family = AF_INET6;
            sender.sin6_port = htons(port);
            sender.sin6_addr.s6_addr[10] = sender.sin6_addr.s6_addr[11] = 0xff;  // ::ffff:127.0.0.1
            sender.sin6_addr.s6_addr[12] = 127;
            sender.sin6_addr.s6_addr[15] = 1;
            std::memcpy(from, &sender, std::min<std::size_t>(*fromLength, sizeof sender));
            *fromLength = sizeof sender;
            const auto copied = std::min(size, datagram.size());
            std::memcpy(buffer, datagram.data(), copied);
            hold.unlock();
            if (state->hooks.received) state->hooks.received(port);
            return static_cast<ssize_t>(copied);
        };
        made.close = [state](int fd) {
            {
                std::lock_guard hold(state->lock);
                if (state->sockets.erase(fd) != 0) ++state->closed;
            }
            state->arrived.notify_all();
            return ::close(fd);
        };
        return made;
    }

    // A datagram from `fromPort` arrives at the sender socket bound to `toPort`; false if none is.
    bool deliver(std::uint16_t toPort, std::uint16_t fromPort, Platform::Bytes datagram) {
        {
            std::lock_guard hold(state_->lock);
            auto socket = state_->sockets.begin();
            while (socket != state_->sockets.end() && socket->second.port != toPort) ++socket;
            if (socket == state_->sockets.end()) return false;
            socket->second.inbox.emplace_back(fromPort, std::move(datagram));
        }
        state_->arrived.notify_all();
        return true;
    }

    // Everything sent since the last call, in order.
    std::vector<Sent> takeSent() {
        std::lock_guard hold(state_->lock);
        return std::exchange(state_->sent, {});
    }

    int opened() const {
        std::lock_guard hold(state_->lock);
        return state_->opened;
    }
    int closed() const {
        std::lock_guard hold(state_->lock);
        return state_->closed;
    }

  private:
    static std::uint16_t portOf(const sockaddr* address) {
        if (address->sa_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
        if (address->sa_family == AF_INET)
            return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        return 0;
    }

    struct Socket {
        std::uint16_t port = 0;
        std::deque<std::pair<std::uint16_t, Platform::Bytes>> inbox;
    };
    struct State {
        mutable std::mutex lock;
        std::condition_variable arrived;
        Hooks hooks;                     // set before any socket exists
        std::map<int, Socket> sockets;   // guarded by lock
        std::vector<Sent> sent;          // guarded by lock
        std::uint16_t nextPort = 40000;  // guarded by lock
        int opened = 0, closed = 0;      // guarded by lock
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace TestSupport
