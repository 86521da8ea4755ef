#include "KALDROMonitorAU/MonitorLinkController.h"

namespace KALDROMonitorAU {

void MonitorLinkController::activate(std::int64_t, std::shared_ptr<Monitor::AudioRing>,
                                     std::shared_ptr<Monitor::TransportTap>, double) {}

void MonitorLinkController::deactivate() {}

void MonitorLinkController::shutdown() {}

}  // namespace KALDROMonitorAU
