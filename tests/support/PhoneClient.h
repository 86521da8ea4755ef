#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Monitor/audio/AudioPacket.h"
#include "Monitor/control/ControlMessage.h"
#include "Monitor/net/MonitorPeerConnection.h"
#include "Monitor/pairing/PairingTrustStore.h"
#include "Platform/network/Network.h"
#include "UdpPeer.h"

namespace TestSupport {

// A phone for end-to-end tests (not the product's listener): a guest control connection to a
// plug-in's TCP port, and a UDP socket on loopback that subscribes to the announced stream and
// authenticates every audio packet with the connection's keys. By default it speaks security
// version 1 only, as a phone built to the protocol's first version does. It answers pings by
// itself, so it stays connected however long a test runs. Works on either runtime; reading
// is safe from the test's thread.
class PhoneClient {
  public:
    PhoneClient(std::shared_ptr<Platform::Network> network,
                std::shared_ptr<Platform::DispatchQueue> queue, std::uint16_t port,
                std::string deviceID, std::shared_ptr<Monitor::PairingTrustStore> store,
                Monitor::MonitorPeerConnection::Timing timing = {120, 1, 8},
                std::int64_t securityVersion = 1);
    // The same over a socket the test made, so it can stall, reset or fail it.
    PhoneClient(std::shared_ptr<Platform::NWConnection> socket,
                std::shared_ptr<Platform::DispatchQueue> queue, std::string deviceID,
                std::shared_ptr<Monitor::PairingTrustStore> store,
                Monitor::MonitorPeerConnection::Timing timing = {120, 1, 8},
                std::int64_t securityVersion = 1);
    ~PhoneClient();
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    // Control side.
    std::vector<Monitor::ControlMessage> messages() const;
    std::vector<Monitor::ControlMessage> messagesOf(Monitor::ControlMessage::Kind kind) const;
    Monitor::PeerStatus status() const;
    bool isTrusted() const;
    std::optional<Platform::SymmetricKey> sessionKey() const;               // version 1, trusted
    std::optional<Monitor::DatagramKeys> datagramKeys() const;              // once trusted
    std::int64_t securityVersion() const;                                   // once trusted
    std::optional<Monitor::ControlMessage::StreamInfo> streamInfo() const;  // the latest
    void send(Monitor::ControlMessage message);
    void command(Monitor::TransportCommand command);
    void nack(std::uint32_t streamID, std::vector<std::uint32_t> sequences);
    void cancel();

    // Audio side (real loopback UDP towards the announced port).
    void subscribe();
    // The next authenticated packet of the announced stream; datagrams that fail to
    // authenticate or belong to another stream are counted and passed over.
    std::optional<Monitor::AudioPacket> receivePacket(
        std::chrono::milliseconds patience = std::chrono::seconds(10));
    std::size_t rejectedDatagrams() const { return rejected_; }

    const std::string& deviceID() const { return deviceID_; }

  private:
    struct State {
        mutable std::mutex lock;
        std::vector<Monitor::ControlMessage> messages;  // guarded by lock
        Monitor::PeerStatus status;                     // guarded by lock
        std::optional<Monitor::DatagramKeys> key;       // guarded by lock
    };

    std::string deviceID_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Monitor::MonitorPeerConnection> connection_;
    UdpPeer udp_{AF_INET};
    std::uint64_t counter_ = 0;
    std::size_t rejected_ = 0;
};

}  // namespace TestSupport
