#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Monitor/net/MonitorPeerConnection.h"

namespace TestSupport {

// Keeps every event a peer connection emits; safe to read from the test's thread. The
// handler shares what it records, so a connection that reports after the test let go of its
// recorder writes into memory that still exists.
class PeerRecorder {
  public:
    Monitor::MonitorPeerConnection::EventHandler handler() {
        return [state = state_](Monitor::MonitorPeerConnection&, const Monitor::PeerEvent& event) {
            std::lock_guard guard(state->lock);
            if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
                state->changes.push_back(changed->info);
            } else {
                state->messages.push_back(
                    std::get<Monitor::PeerEvent::Message>(event.value).message);
            }
        };
    }

    std::vector<Monitor::PeerInfo> changes() const {
        std::lock_guard guard(state_->lock);
        return state_->changes;
    }
    std::vector<Monitor::ControlMessage> messages() const {
        std::lock_guard guard(state_->lock);
        return state_->messages;
    }
    Monitor::PeerInfo last() const {
        std::lock_guard guard(state_->lock);
        return state_->changes.empty() ? Monitor::PeerInfo{} : state_->changes.back();
    }
    Monitor::PeerStatus status() const { return last().status; }
    std::size_t closedCount() const {
        std::lock_guard guard(state_->lock);
        std::size_t count = 0;
        for (const auto& info : state_->changes) {
            count += info.status.is<Monitor::PeerStatus::Closed>();
        }
        return count;
    }

  private:
    struct State {
        std::mutex lock;
        std::vector<Monitor::PeerInfo> changes;         // guarded by lock
        std::vector<Monitor::ControlMessage> messages;  // guarded by lock
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Monitor::PeerStatus closedWith(Monitor::PeerCloseReason reason) {
    return {Monitor::PeerStatus::Closed{std::move(reason)}};
}

}  // namespace TestSupport

namespace Monitor {
inline void PrintTo(const PeerStatus& status, std::ostream* out) {
    *out << status.description();
}
}  // namespace Monitor
