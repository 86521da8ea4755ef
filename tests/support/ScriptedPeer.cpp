#include "ScriptedPeer.h"

namespace TestSupport {

using Monitor::ControlMessage;

ScriptedPeer::ScriptedPeer(std::shared_ptr<Platform::NWConnection> connection,
                           std::shared_ptr<Platform::DispatchQueue> queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {}

std::shared_ptr<ScriptedPeer> ScriptedPeer::start(
    std::shared_ptr<Platform::NWConnection> connection,
    std::shared_ptr<Platform::DispatchQueue> queue) {
    std::shared_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(connection), std::move(queue)));
    peer->connection_->setStateUpdateHandler(
        [weak = std::weak_ptr(peer)](const Platform::NWConnection::State& state) {
            auto self = weak.lock();
            if (!self) return;
            using Case = Platform::NWConnection::State::Case;
            std::lock_guard guard(self->lock_);
            if (state.kind == Case::ready) {
                self->ready_ = true;
                self->queue_->async([weak] {
                    if (auto again = weak.lock()) again->receiveNext();
                });
            } else if (state.kind == Case::failed || state.kind == Case::waiting ||
                       state.kind == Case::cancelled) {
                self->ended_ = true;
                if (state.error) self->error_ = state.error;
            }
        });
    peer->connection_->start(peer->queue_);
    return peer;
}

void ScriptedPeer::receiveNext() {
    connection_->receive(1, 65536,
                         [weak = weak_from_this()](Platform::Bytes content, bool complete,
                                                   const std::optional<Platform::NWError>& error) {
                             auto self = weak.lock();
                             if (!self) return;
                             auto decoded = self->framer_.feed(content);
                             std::lock_guard guard(self->lock_);
                             if (decoded) {
                                 for (auto& message : *decoded)
                                     self->messages_.push_back(std::move(message));
                             }
                             if (complete || error) {
                                 self->ended_ = true;
                                 if (error) self->error_ = error;
                                 return;
                             }
                             self->queue_->async([weak] {
                                 if (auto again = weak.lock()) again->receiveNext();
                             });
                         });
}

void ScriptedPeer::sendMessage(const ControlMessage& message) {
    auto framed = Monitor::ControlFramer::frame(message);
    if (framed) sendBytes(std::move(*framed));
}

void ScriptedPeer::sendBytes(Platform::Bytes bytes) {
    queue_->async([self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        self->connection_->send(std::move(bytes), nullptr);
    });
}

void ScriptedPeer::cancel() {
    connection_->cancel();
}

std::vector<ControlMessage> ScriptedPeer::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

std::vector<ControlMessage::Kind> ScriptedPeer::kinds() const {
    std::lock_guard guard(lock_);
    std::vector<ControlMessage::Kind> kinds;
    for (const auto& message : messages_) kinds.push_back(message.kind());
    return kinds;
}

std::vector<ControlMessage> ScriptedPeer::takeNew() {
    std::lock_guard guard(lock_);
    std::vector<ControlMessage> fresh(messages_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                      messages_.end());
    taken_ = messages_.size();
    return fresh;
}

bool ScriptedPeer::isReady() const {
    std::lock_guard guard(lock_);
    return ready_;
}

bool ScriptedPeer::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::optional<Platform::NWError> ScriptedPeer::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

void ScriptedPeer::runCoordinator(std::unique_ptr<Monitor::PairingCoordinator> coordinator) {
    coordinator_ = std::move(coordinator);
    for (const auto& message : coordinator_->openingMessages()) sendMessage(message);
}

void ScriptedPeer::pumpCoordinator() {
    const auto all = messages();
    for (; coordinated_ < all.size(); ++coordinated_) {
        const auto reception = coordinator_->receive(all[coordinated_]);
        for (const auto& reply : reception.replies) sendMessage(reply);
    }
}

}  // namespace TestSupport
