#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Monitor/control/ControlFramer.h"
#include "Monitor/control/ControlMessage.h"
#include "Monitor/pairing/PairingCoordinator.h"
#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/network/NWConnection.h"

namespace TestSupport {

// The far end of a control connection, played by a test byte for byte: it sends whatever it
// is told (frames or raw bytes) and records every message, the end of the stream and errors.
// Works on either runtime; reads are safe from the test's thread.
class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
  public:
    // Starts `connection` on `queue` and keeps reading.
    static std::shared_ptr<ScriptedPeer> start(std::shared_ptr<Platform::NWConnection> connection,
                                               std::shared_ptr<Platform::DispatchQueue> queue);

    void sendMessage(const Monitor::ControlMessage& message);
    void sendBytes(Platform::Bytes bytes);
    void cancel();
    const std::shared_ptr<Platform::NWConnection>& socket() const { return connection_; }

    std::vector<Monitor::ControlMessage> messages() const;
    std::vector<Monitor::ControlMessage::Kind> kinds() const;
    // Messages not yet taken by an earlier call.
    std::vector<Monitor::ControlMessage> takeNew();
    bool isReady() const;
    bool ended() const;  // end of stream, error or cancelled
    std::optional<Platform::NWError> error() const;

    // Plays the pairing protocol by hand: `runCoordinator` sends the coordinator's opening
    // messages, each `pumpCoordinator` feeds it what arrived since and sends its replies.
    void runCoordinator(std::unique_ptr<Monitor::PairingCoordinator> coordinator);
    void pumpCoordinator();
    Monitor::PairingCoordinator& coordinator() { return *coordinator_; }

  private:
    ScriptedPeer(std::shared_ptr<Platform::NWConnection> connection,
                 std::shared_ptr<Platform::DispatchQueue> queue);
    void receiveNext();

    std::shared_ptr<Platform::NWConnection> connection_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    mutable std::mutex lock_;
    Monitor::ControlFramer framer_;                  // on queue
    std::vector<Monitor::ControlMessage> messages_;  // guarded by lock_
    std::size_t taken_ = 0;                          // guarded by lock_
    bool ready_ = false;                             // guarded by lock_
    bool ended_ = false;                             // guarded by lock_
    std::optional<Platform::NWError> error_;         // guarded by lock_
    std::unique_ptr<Monitor::PairingCoordinator> coordinator_;
    std::size_t coordinated_ = 0;
};

}  // namespace TestSupport
