#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/DatagramCipher.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/foundation/UUID.h"

namespace Monitor {

// Streams the capture ring to every subscribed phone over one dual-stack UDP socket.
//
// A send thread cuts the ring into packets of `framesPerPacket` frames as soon as the render
// thread has published them and sends each packet to each subscriber, authenticated with that
// subscriber's key. A receive thread accepts subscribe datagrams: the first current key that
// authenticates one for this stream decides who it is from, and its counter must grow.
// Subscriptions lapse 5 s after their last refresh, and at the once-a-second prune as soon as
// the phone's key is gone (its control connection closed). `retransmit` answers NACKs from the
// ring, on the caller's thread. `lock` guards subscribers and statistics and is never held while
// encoding or sending. One sender serves one activation: a new activation makes a new sender.
//
// Against a stranger on the network: each phone's highest subscribe counter is kept for as
// long as its key is current, whether or not it is subscribed, so a captured datagram replayed
// after a lapse or an unsubscribe is stale; with `Options::hosts` set, a subscribe counts only
// from the address of that phone's control connection, so a replay with a forged source cannot
// aim the stream at someone else. A NACK resends each sequence once, and what one phone's NACKs
// resend is capped at the stream's own packet rate per second, with one second's worth of
// burst: at most twice the stream's rate in any second. What is over the cap is dropped and
// counted.
class AudioSender {
  public:
    static constexpr double subscriberTimeout = 5.0;
    static double steadySeconds();
    static constexpr int maxRetransmitsPerRequest = 64;

    struct Stats {
        std::uint64_t packetsSent = 0;
        std::uint64_t retransmitsSent = 0;
        std::uint64_t sendFailures = 0;
        std::uint64_t skips = 0;
        std::int64_t subscribers = 0;
        std::uint64_t rejectedSubscriptions = 0;
        // Retransmissions a phone asked for beyond its cap, not sent.
        std::uint64_t retransmitsDropped = 0;

        friend bool operator==(const Stats&, const Stats&) = default;
    };

    struct SenderError {
        enum class Case { socket, bind, name };
        Case kind;
        std::int32_t errorNumber;

        friend bool operator==(const SenderError&, const SenderError&) = default;
    };

    // The current datagram keys of the connected, paired phones, each with its security
    // version: a phone hears the version it subscribed in. Called from the receive thread for
    // every subscribe datagram and once a second from the send thread, so it must be
    // thread-safe.
    using Keys = std::map<Platform::UUID, DatagramKeys>;
    using KeysProvider = std::function<Keys()>;
    // The numeric address each connected phone's control connection comes from ("192.168.1.7",
    // "fe80::1%wlan0"), by peer. Called from the receive thread for each subscribe datagram.
    using HostsProvider = std::function<std::map<Platform::UUID, std::string>()>;

    // The system calls the sender makes; tests replace them to make them fail. Each sets
    // errno and returns −1 on failure, as the system's own do.
    struct SocketCalls {
        std::function<int(int, int, int)> socket = ::socket;
        std::function<int(int, const sockaddr*, socklen_t)> bind = ::bind;
        std::function<int(int, sockaddr*, socklen_t*)> getsockname = ::getsockname;
        std::function<ssize_t(int, const void*, std::size_t, int, const sockaddr*, socklen_t)>
            sendto = ::sendto;
        std::function<ssize_t(int, void*, std::size_t, int, sockaddr*, socklen_t*)> recvfrom =
            ::recvfrom;
        std::function<int(int)> close = ::close;
    };

    struct Options {
        // Seconds on a clock that never steps: a subscription lapses after five seconds of real
        // time, whatever the wall clock does meanwhile.
        std::function<double()> now = steadySeconds;
        // Where subscriptions may come from. When set, a subscribe or unsubscribe from any
        // other address than its phone's control connection is refused and counted; unset
        // (tests of the sender alone), the source address is not checked.
        HostsProvider hosts;
        std::string identifierPrefix;  // empty: the build's setting
        SocketCalls sockets;
        // How long `stop` waits for the threads before it leaves them to finish alone.
        std::chrono::nanoseconds stopWait = std::chrono::seconds(2);
    };

    // `framesPerPacket` must be 1…256. Opens nothing.
    AudioSender(std::shared_ptr<AudioRing> ring, std::uint32_t streamID, std::uint32_t sampleRate,
                std::int64_t channels, std::int64_t framesPerPacket, KeysProvider keys,
                Options options);
    AudioSender(std::shared_ptr<AudioRing> ring, std::uint32_t streamID, std::uint32_t sampleRate,
                std::int64_t channels, std::int64_t framesPerPacket, KeysProvider keys);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    // Opens the socket and starts both threads; the bound port. On a running sender, the port
    // again and nothing else.
    [[nodiscard]] tl::expected<std::uint16_t, SenderError> start();

    // Idempotent. Returns once both threads have finished, or after `stopWait` (2 s) at most.
    void stop();

    // Sends the first 64 of `sequences` again to `peerID` only, marked `retransmit`, each
    // sequence once and within the phone's cap; blocks no longer (or not yet) in the ring are
    // passed over. Any thread.
    void retransmit(const Platform::UUID& peerID, std::uint32_t streamID,
                    std::span<const std::uint32_t> sequences);

    Stats snapshot() const;
    std::uint64_t baseFrame() const;

    std::uint32_t streamID() const;
    std::uint32_t sampleRate() const;
    std::int64_t channels() const;
    std::int64_t framesPerPacket() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
    // Joined by `stop` once they have finished, so nothing of theirs outlives it; left to
    // finish alone if they have not after `stopWait`.
    std::thread sendThread_;
    std::thread receiveThread_;
};

}  // namespace Monitor
