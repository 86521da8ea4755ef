#pragma once

#include <cstdint>
#include <memory>

#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/TransportTap.h"

namespace KALDROMonitorAU {

// Per-instance orchestration of the network side: control host, audio sender, registry and
// transport publishing. Constructing it starts nothing.
class MonitorLinkController {
  public:
    MonitorLinkController() = default;
    MonitorLinkController(const MonitorLinkController&) = delete;
    MonitorLinkController& operator=(const MonitorLinkController&) = delete;

    // Render resources were allocated: start streaming `ring` and publishing `tap`.
    void activate(std::int64_t channels, std::shared_ptr<Monitor::AudioRing> ring,
                  std::shared_ptr<Monitor::TransportTap> tap, double sampleRate);
    // Render resources were released: stop sending now, the rest later.
    void deactivate();
    // The unit is going away: stop everything now.
    void shutdown();
};

}  // namespace KALDROMonitorAU
