#include "PhoneClient.h"

#include "Monitor/audio/AudioSubscribe.h"
#include "Monitor/net/MonitorService.h"

namespace TestSupport {

using Monitor::ControlMessage;

PhoneClient::PhoneClient(std::shared_ptr<Platform::Network> network,
                         std::shared_ptr<Platform::DispatchQueue> queue, std::uint16_t port,
                         std::string deviceID, std::shared_ptr<Monitor::PairingTrustStore> store,
                         Monitor::MonitorPeerConnection::Timing timing,
                         std::int64_t securityVersion)
    : PhoneClient(network->makeConnection(Platform::NWEndpoint::hostPort("127.0.0.1", port),
                                          Monitor::MonitorService::tcpParameters()),
                  std::move(queue), std::move(deviceID), std::move(store), timing,
                  securityVersion) {}

PhoneClient::PhoneClient(std::shared_ptr<Platform::NWConnection> socket,
                         std::shared_ptr<Platform::DispatchQueue> queue, std::string deviceID,
                         std::shared_ptr<Monitor::PairingTrustStore> store,
                         Monitor::MonitorPeerConnection::Timing timing,
                         std::int64_t securityVersion)
    : deviceID_(std::move(deviceID)) {
    auto handler = [state = state_](Monitor::MonitorPeerConnection& connection,
                                    const Monitor::PeerEvent& event) {
        std::lock_guard guard(state->lock);
        if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
            state->status = changed->info.status;
            // The handler runs on the connection's queue, where the key may be read.
            if (changed->info.status.is<Monitor::PeerStatus::Connected>()) {
                state->key = connection.datagramKeys();
            }
        } else {
            state->messages.push_back(std::get<Monitor::PeerEvent::Message>(event.value).message);
        }
    };
    connection_ = std::make_shared<Monitor::MonitorPeerConnection>(
        std::move(socket), Monitor::PairingCoordinator::Role::guest,
        Monitor::PairingHandshake(deviceID_, "Phone " + deviceID_, "ios", securityVersion),
        std::move(store), std::move(queue), timing, std::move(handler));
    connection_->start();
}

PhoneClient::~PhoneClient() {
    connection_->cancel();
}

std::vector<ControlMessage> PhoneClient::messages() const {
    std::lock_guard guard(state_->lock);
    return state_->messages;
}

std::vector<ControlMessage> PhoneClient::messagesOf(ControlMessage::Kind kind) const {
    std::vector<ControlMessage> found;
    // messages() returns a copy, so moving elements out of it leaves the stored history whole.
    for (auto& message : messages()) {
        if (message.kind() == kind) found.push_back(std::move(message));
    }
    return found;
}

Monitor::PeerStatus PhoneClient::status() const {
    std::lock_guard guard(state_->lock);
    return state_->status;
}

bool PhoneClient::isTrusted() const {
    std::lock_guard guard(state_->lock);
    // The key is not cleared when the status changes later, so this stays true after a connection
    // that was once trusted closes.
    return state_->key.has_value();
}

std::optional<Platform::SymmetricKey> PhoneClient::sessionKey() const {
    std::lock_guard guard(state_->lock);
    if (!state_->key || state_->key->securityVersion != 1) return std::nullopt;
    return state_->key->audio;
}

std::optional<Monitor::DatagramKeys> PhoneClient::datagramKeys() const {
    std::lock_guard guard(state_->lock);
    return state_->key;
}

std::int64_t PhoneClient::securityVersion() const {
    std::lock_guard guard(state_->lock);
    return state_->key ? state_->key->securityVersion : 1;
}

std::optional<ControlMessage::StreamInfo> PhoneClient::streamInfo() const {
    const auto infos = messagesOf(ControlMessage::Kind::streamInfo);
    if (infos.empty()) return std::nullopt;
    return std::get<ControlMessage::StreamInfo>(infos.back().payload);
}

void PhoneClient::send(ControlMessage message) {
    connection_->send(std::move(message));
}

void PhoneClient::command(Monitor::TransportCommand command) {
    send(ControlMessage{std::move(command)});
}

void PhoneClient::nack(std::uint32_t streamID, std::vector<std::uint32_t> sequences) {
    send(ControlMessage{ControlMessage::Nack{streamID, std::move(sequences)}});
}

void PhoneClient::cancel() {
    connection_->cancel();
}

void PhoneClient::subscribe() {
    const auto info = streamInfo();
    const auto key = datagramKeys();
    if (!info || !key || info->udpPort == 0) return;
    const auto datagram = Monitor::AudioSubscribe{Monitor::AudioSubscribe::Kind::subscribe,
                                                  info->streamID, ++counter_}
                              .encoded(Monitor::DatagramCipher::subscribe(*key));
    udp_.sendTo(info->udpPort, datagram);
}

std::optional<Monitor::AudioPacket> PhoneClient::receivePacket(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto datagram = udp_.receive(left);
        if (!datagram) return std::nullopt;
        const auto key = datagramKeys();
        const auto info = streamInfo();
        if (!key || !info) continue;
        auto packet = Monitor::AudioPacket::decode(*datagram, Monitor::DatagramCipher::audio(*key));
        if (packet && packet->streamID == info->streamID) return std::move(*packet);
        ++rejected_;
    }
}

}  // namespace TestSupport
