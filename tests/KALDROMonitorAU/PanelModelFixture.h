#pragma once

#include <string>

#include "KALDROMonitorAU/MonitorPanelModel.h"

namespace KALDROMonitorAU::PanelFixture {

using Listener = Monitor::MonitorHost::ListenerState;
using Advertising = MonitorPanelModel::Advertising;
using Peer = Monitor::MonitorHost::Peer;

inline Peer connected(const std::string& name, std::optional<double> rtt = std::nullopt,
                      bool keySaveFailed = false) {
    Peer peer;
    peer.id = Platform::UUID::random();
    peer.info.peerName = name;
    peer.info.status = {Monitor::PeerStatus::Connected{true}};
    peer.info.roundTripMilliseconds = rtt;
    peer.info.keySaveFailed = keySaveFailed;
    return peer;
}

inline Peer awaiting(const std::string& name, const std::string& code) {
    Peer peer;
    peer.id = Platform::UUID::random();
    if (!name.empty()) peer.info.peerName = name;
    peer.info.status = {Monitor::PeerStatus::AwaitingConfirmation{code}};
    return peer;
}

inline Listener listening() { return {Listener::Listening{50000, std::nullopt}}; }

// A model in the given state; everything else as the model starts.
inline MonitorPanelModel model(Listener listener, Advertising advertising,
                               std::vector<Peer> peers = {}, bool standby = false) {
    MonitorPanelModel made("Studio");
    made.setLink({std::move(listener), std::move(peers)});
    made.setAdvertising(std::move(advertising));
    made.setStandby(standby);
    return made;
}

}  // namespace KALDROMonitorAU::PanelFixture
