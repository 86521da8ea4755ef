#pragma once

#include <memory>
#include <string>

#include "Platform/dispatch/DispatchQueue.h"

namespace Platform {

// Where queues come from: real threads and clocks (`ThreadedRuntime`) or a single thread on
// virtual time (`SimulatedRuntime`). Components take a runtime, never a concrete one.
class DispatchRuntime {
  public:
    virtual ~DispatchRuntime() = default;

    virtual std::shared_ptr<DispatchQueue> makeQueue(std::string label) = 0;
    virtual DispatchTime now() const = 0;
    virtual double wallNow() const = 0;
};

}  // namespace Platform
