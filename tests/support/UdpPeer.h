#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

// A UDP socket on loopback (127.0.0.1 or ::1) that plays a phone towards a local port.
class UdpPeer {
  public:
    explicit UdpPeer(int family) : family_(family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        const int bytes = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("bind");
            }
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_loopback;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("bind");
            }
        }
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void sendTo(std::uint16_t port, const void* data, std::size_t size) const {
        sockaddr_storage to{};
        socklen_t length;
        if (family_ == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            v6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), length);
    }
    template <class Container>
    void sendTo(std::uint16_t port, const Container& bytes) const {
        sendTo(port, bytes.data(), bytes.size());
    }

    // The next datagram, waiting for it up to `patience` (a guard against a hang, not a
    // timing assertion).
    std::optional<std::vector<std::uint8_t>> receive(
        std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
        return receiveNow();
    }

    // A datagram already waiting, if any.
    std::optional<std::vector<std::uint8_t>> receiveNow() const {
        std::vector<std::uint8_t> buffer(65536);
        const auto received = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(received));
        return buffer;
    }

    int family() const { return family_; }

  private:
    int family_;
    int fd_ = -1;
};

// Polls `condition` until it holds; false if it still does not after `patience`.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace TestSupport
