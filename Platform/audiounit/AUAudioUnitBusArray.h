#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/audiounit/AUAudioUnitBus.h"

namespace Platform {

enum class AUAudioUnitBusType { input, output };

// The input or the output busses of a unit, in bus-number order.
class AUAudioUnitBusArray {
  public:
    AUAudioUnitBusArray(AUAudioUnitBusType busType,
                        std::vector<std::shared_ptr<AUAudioUnitBus>> busses)
        : busType_(busType), busses_(std::move(busses)) {}

    AUAudioUnitBusType busType() const { return busType_; }
    std::size_t count() const { return busses_.size(); }
    // Precondition: index < count().
    AUAudioUnitBus& operator[](std::size_t index) const { return *busses_.at(index); }

  private:
    AUAudioUnitBusType busType_;
    std::vector<std::shared_ptr<AUAudioUnitBus>> busses_;
};

}  // namespace Platform
