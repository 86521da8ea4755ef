#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "Platform/network/SimulatedUDP.h"

namespace KaldroRelay {

// A UDP relay on real sockets that does to datagrams what a bad network would: seeded loss in
// bursts, duplicates, delay, jitter and reordering, each way on its own. A client sends to the
// relay's port; the relay sends on to the target from a socket of its own and passes answers
// back to the last client heard. For tests and measurements on one machine.
class UDPRelay {
  public:
    enum class Direction { toTarget, toClient };

    struct Options {
        std::string targetHost = "127.0.0.1";
        std::uint16_t targetPort = 0;
        std::uint16_t listenPort = 0;  // 0: any free port
        Platform::UDPImpairment toTarget, toClient;
        // Datagrams this accepts pass at once, spared the impairment (and its random draws).
        std::function<bool(std::span<const std::uint8_t>)> spare;
    };

    // Opens both sockets and starts relaying; the reason when it cannot.
    static tl::expected<std::unique_ptr<UDPRelay>, std::string> start(const Options& options);
    ~UDPRelay();
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    std::uint16_t port() const { return port_; }
    Platform::UDPCounts counts(Direction direction) const;
    // Datagrams passed on (copies included), each way.
    std::uint64_t delivered(Direction direction) const;

  private:
    struct Core;
    explicit UDPRelay(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace KaldroRelay
