// The instance entry and the standby decision, taken on every heartbeat.
#include "KALDROMonitorAU/MonitorLinkController.h"

namespace KALDROMonitorAU {

namespace Registry = Monitor::MonitorRegistry;

Registry::Instance MonitorLinkController::entry(double now) const {
    Registry::Instance me;
    me.instanceID = instanceID_;
    me.deviceID = identity_.deviceID;
    me.deviceName = currentIdentity().deviceName;  // the computer may have been renamed
    me.port = port_;
    {
        std::lock_guard guard(senderLock_);
        if (audioPort_ != 0) me.audioPort = audioPort_;
    }
    me.protocolVersion = 6;
    me.updatedAt = now;
    me.lastRenderAt = lastRenderAt_;
    me.isCycling = lastCycling_;
    me.isRecording = lastRecording_;
    return me;
}

void MonitorLinkController::writeEntryAndDecideStandby(const std::filesystem::path& directory,
                                                       double now) {
    auto me = entry(now);
    const bool idle = !lastRenderAt_ || now - *lastRenderAt_ > myIdle;
    const auto others = Registry::readInstances(directory, now);
    const bool decision = Registry::Instance::shouldStandBy(me, others, now, myIdle, othersActive);
    standby_ = decision || (idle && standby_);
    if (standby_) {
        // Phones that come back are dropped again at the next heartbeat.
        for (const auto& peer : host_->snapshot().peers) host_->disconnect(peer.id);
    }
    {
        std::lock_guard guard(lock_);
        standbyShown_ = standby_;
    }
    if (standby_) me.standby = true;
    (void)Registry::write(me, directory);  // tried again at the next heartbeat
}

void MonitorLinkController::writeEntryNow(const std::filesystem::path& directory, double now) {
    auto me = entry(now);
    if (standby_) me.standby = true;
    (void)Registry::write(me, directory);
}

}  // namespace KALDROMonitorAU
