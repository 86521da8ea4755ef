#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/network/Network.h"

namespace Monitor {

// The phone's discovery of plug-in hosts: browses DNS-SD for the monitor service with TXT
// records and reports its state and the hosts found, sorted by service name, through one
// callback. Everything runs on the queue it is given.
class MonitorBrowser : public std::enable_shared_from_this<MonitorBrowser> {
  public:
    struct Found {
        Platform::NWEndpoint endpoint;  // the named service
        std::string serviceName;
        std::optional<std::string> deviceID;
        std::optional<std::string> deviceName;
        std::optional<std::int64_t> protocolVersion;
        std::optional<std::int64_t> securityVersion;  // "sv"; absent: a host of version 1
        friend bool operator==(const Found&, const Found&) = default;
    };

    struct State {
        enum class Case { stopped, browsing, waiting, failed, localNetworkDenied };
        Case kind = Case::stopped;
        std::string text;  // waiting and failed: the error's description
        friend bool operator==(const State&, const State&) = default;
    };

    using OnUpdate = std::function<void(const State&, const std::vector<Found>&)>;

    static std::shared_ptr<MonitorBrowser> make(std::shared_ptr<Platform::DispatchQueue> queue,
                                                std::shared_ptr<Platform::Network> network);

    // Asynchronous on the queue. While a browser runs, `start` only reports what is known.
    void start(OnUpdate onUpdate);
    void stop();

    // A TXT "v" value as a protocol version: a decimal integer with an optional sign.
    static std::optional<std::int64_t> parseVersion(const std::string& text);

  private:
    MonitorBrowser(std::shared_ptr<Platform::DispatchQueue> queue,
                   std::shared_ptr<Platform::Network> network)
        : queue_(std::move(queue)), network_(std::move(network)) {}

    void startOnQueue(OnUpdate onUpdate);
    void stopOnQueue();
    void browserState(const Platform::NWBrowser::State& state);
    void resultsChanged(const std::vector<Platform::NWBrowser::Result>& results);
    void notify();
    void discardBrowser();

    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::shared_ptr<Platform::Network> network_;
    // On the queue.
    std::shared_ptr<Platform::NWBrowser> browser_;
    OnUpdate onUpdate_;
    State state_;
    std::vector<Found> found_;
};

}  // namespace Monitor
