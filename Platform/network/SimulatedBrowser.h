#pragma once

#include <memory>
#include <vector>

#include "Platform/network/NWBrowser.h"

namespace Platform {

// A DNS-SD browser of the simulated network: it reports what the test tells it to, on its
// queue, as the system's browser would.
class SimulatedBrowser final : public NWBrowser,
                               public std::enable_shared_from_this<SimulatedBrowser> {
  public:
    explicit SimulatedBrowser(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    void setStateUpdateHandler(StateHandler handler) override { state_ = std::move(handler); }
    void setBrowseResultsChangedHandler(ResultsHandler handler) override {
        results_ = std::move(handler);
    }
    void start(std::shared_ptr<DispatchQueue> queue) override { queue_ = std::move(queue); }
    void cancel() override;

    // Test controls: reports reach the handlers on the browser's queue.
    void report(State state);
    void reportResults(std::vector<Result> results);
    const Descriptor& descriptor() const { return descriptor_; }
    bool isStarted() const { return queue_ != nullptr; }
    bool isCancelled() const { return cancelled_; }

  private:
    Descriptor descriptor_;
    std::shared_ptr<DispatchQueue> queue_;
    StateHandler state_;
    ResultsHandler results_;
    bool cancelled_ = false;
};

}  // namespace Platform
