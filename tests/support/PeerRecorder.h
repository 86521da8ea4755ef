#pragma once

#include <mutex>
#include <vector>

#include "Monitor/net/MonitorPeerConnection.h"

namespace TestSupport {

// Keeps every event a peer connection emits; safe to read from the test's thread.
class PeerRecorder {
  public:
    Monitor::MonitorPeerConnection::EventHandler handler() {
        return [this](Monitor::MonitorPeerConnection&, const Monitor::PeerEvent& event) {
            std::lock_guard guard(lock_);
            if (const auto* changed = std::get_if<Monitor::PeerEvent::Changed>(&event.value)) {
                changes_.push_back(changed->info);
            } else {
                messages_.push_back(std::get<Monitor::PeerEvent::Message>(event.value).message);
            }
        };
    }

    std::vector<Monitor::PeerInfo> changes() const {
        std::lock_guard guard(lock_);
        return changes_;
    }
    std::vector<Monitor::ControlMessage> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }
    Monitor::PeerInfo last() const {
        std::lock_guard guard(lock_);
        return changes_.empty() ? Monitor::PeerInfo{} : changes_.back();
    }
    Monitor::PeerStatus status() const { return last().status; }
    std::size_t closedCount() const {
        std::lock_guard guard(lock_);
        std::size_t count = 0;
        for (const auto& info : changes_) count += info.status.is<Monitor::PeerStatus::Closed>();
        return count;
    }

  private:
    mutable std::mutex lock_;
    std::vector<Monitor::PeerInfo> changes_;         // guarded by lock_
    std::vector<Monitor::ControlMessage> messages_;  // guarded by lock_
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
