#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "KALDROMonitorAU/MonitorPanelModel.h"

namespace KaldroPanel {

// A panel model's state described in a small JSON file, for drawing the panel without a
// plug-in host:
//   {"levelL": -12, "levelR": -3, "sampleRate": 48000, "channels": 2, "isFloat32": true,
//    "standby": false, "macName": "Studio",
//    "listener": {"state": "listening", "port": 50000},   // stopped, starting, waiting,
//                                                         // failed ("text"), localNetworkDenied
//    "advertising": {"state": "advertised", "name": "Studio"},  // idle, registering,
//                                        // waitingForApp ("launchFailed"), failed ("code")
//    "peers": [{"name": "Aki", "status": "connected", "resumed": true,
//               "roundTripMilliseconds": 12, "keySaveFailed": false},
//              {"name": "Ren", "status": "awaitingConfirmation", "code": "123456"}],
//    "savePrompt": {"kind": "pending", "song": "…", "isRecording": true,
//                   "pendingSecondsAgo": 3, "grace": 10, "popupShown": false,
//                   "lockAutoSend": false, "note": "…"}}
// Every key is optional; a value of the wrong type is an error naming the key.
struct PanelState {
    std::optional<double> levelL, levelR;
    std::optional<double> sampleRate;
    std::optional<std::int64_t> channels;
    std::optional<bool> isFloat32, standby;
    std::optional<std::string> macName;
    KALDROMonitorAU::MonitorPanelModel::Snapshot link;
    KALDROMonitorAU::MonitorPanelModel::Advertising advertising;
    std::optional<KALDROMonitorAU::MonitorPanelModel::SavePromptState> savePrompt;
    double pendingSecondsAgo = 0;

    // Writes the state into `model`; `now` places the save prompt's start in time.
    void apply(KALDROMonitorAU::MonitorPanelModel& model, double now) const;
};

tl::expected<PanelState, std::string> decodePanelState(std::string_view json);

}  // namespace KaldroPanel
