/*
 * Joins a control connection, whose events arrive on its queue and are stored in a shared state
 * under a lock, with a UDP socket that the caller drives directly. Control has to come first: the
 * Connected event brings the session key, and a stream info message brings the port and stream ID.
 * Until both are there subscribe sends nothing, so tests wait for them before calling it, and
 * receivePacket then decodes with the same key. The UDP counters are outside the lock, so
 * subscribe and receivePacket belong on one thread.
 */
#include "PhoneClient.h"

#include "Monitor/audio/AudioSubscribe.h"
#include "Monitor/net/MonitorService.h"

namespace TestSupport {

using Monitor::ControlMessage;

PhoneClient::PhoneClient(std::shared_ptr<Platform::Network> network,
                         std::shared_ptr<Platform::DispatchQueue> queue, std::uint16_t port,
                         std::string deviceID, std::shared_ptr<Monitor::PairingTrustStore> store,
                         Monitor::MonitorPeerConnection::Timing timing)
    : PhoneClient(network->makeConnection(Platform::NWEndpoint::hostPort("127.0.0.1", port),
                                          Monitor::MonitorService::tcpParameters()),
                  std::move(queue), std::move(deviceID), std::move(store), timing) {}

PhoneClient::PhoneClient(std::shared_ptr<Platform::NWConnection> socket,
                         std::shared_ptr<Platform::DispatchQueue> queue, std::string deviceID,
                         std::shared_ptr<Monitor::PairingTrustStore> store,
                         Monitor::MonitorPeerConnection::Timing timing)
    : deviceID_(std::move(deviceID)) {
    // Captures the shared state rather than this, so an event delivered after the client is
    // destroyed still writes to live memory.
    auto handler = [state = state_](Monitor::MonitorPeerConnection& connection,
                                    const Monitor::PeerEvent& event) {
        std::lock_guard guard(state->lock);
        if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
            state->status = changed->info.status;
            // The handler runs on the connection's queue, where the key may be read.
            if (changed->info.status.is<Monitor::PeerStatus::Connected>()) {
                state->key = connection.sessionKey();
            }
        } else {
            state->messages.push_back(std::get<Monitor::PeerEvent::Message>(event.value).message);
        }
    };
    connection_ = std::make_shared<Monitor::MonitorPeerConnection>(
        std::move(socket), Monitor::PairingCoordinator::Role::guest,
        Monitor::PairingHandshake(deviceID_, "Phone " + deviceID_, "ios"), std::move(store),
        std::move(queue), timing, std::move(handler));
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
    return state_->key;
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
    std::optional<Platform::SymmetricKey> key;
    {
        std::lock_guard guard(state_->lock);
        key = state_->key;
    }
    if (!info || !key || info->udpPort == 0) return;
    // The counter is raised before use, so the first subscription carries 1 and each later one a
    // higher number.
    const auto datagram = Monitor::AudioSubscribe{Monitor::AudioSubscribe::Kind::subscribe,
                                                  info->streamID, ++counter_}
                              .encoded(*key);
    udp_.sendTo(info->udpPort, datagram);
}

std::optional<Monitor::AudioPacket> PhoneClient::receivePacket(std::chrono::milliseconds patience) {
    // One deadline covers the whole call, so passed-over datagrams use up patience: with 10 s
    // given and a stray after 4 s, about 6 s remain.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as none, and a patience
        // of zero returns without reading.
        if (left.count() <= 0) return std::nullopt;
        const auto datagram = udp_.receive(left);
        if (!datagram) return std::nullopt;
        std::optional<Platform::SymmetricKey> key;
        {
            std::lock_guard guard(state_->lock);
            key = state_->key;
        }
        // Looked up again for each datagram, so a stream announced during the wait takes over at
        // once and packets of the former one count as rejected.
        const auto info = streamInfo();
        // A datagram that comes before the key or the stream info is dropped without being
        // counted, since it cannot be judged yet.
        if (!key || !info) continue;
        auto packet = Monitor::AudioPacket::decode(*datagram, *key);
        if (packet && packet->streamID == info->streamID) return std::move(*packet);
        ++rejected_;
    }
}

}  // namespace TestSupport
