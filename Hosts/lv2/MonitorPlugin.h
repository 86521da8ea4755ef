#pragma once

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "HostTransport.h"
#include "KALDROMonitorAU/AudioUnitViewController.h"
#include "Platform/audiounit/AudioTypes.h"
#include "Platform/ui/RunLoop.h"
#include "UnitRenderer.h"

namespace KaldroLV2 {

// The URIDs of what a `time:Position` says; absent without the host's `urid:map`.
struct PositionURIDs {
    LV2_URID atomBlank, atomObject, atomFloat, atomDouble, atomInt, atomLong;
    LV2_URID position, frame, speed, bar, barBeat, beatsPerBar, beatUnit, beatsPerMinute;
    static PositionURIDs map(const LV2_URID_Map& map);
};

// One LV2 instance of the plug-in: the view controller that made its audio unit, the unit, and
// the host's ports as the unit's buffer list. `run` splits the host's block at position events
// and at the unit's maximum, so no block is refused. The UI reaches the same object through
// instance-access and drives `loop` from the host's idle calls.
class MonitorPlugin {
  public:
    enum Port : std::uint32_t { firstInput = 0 };

    // `link`: the link's collaborators; absent: production (real sockets, the user's registry).
    static std::unique_ptr<MonitorPlugin> make(
        std::uint32_t channels, double sampleRate, const LV2_Feature* const* features,
        std::optional<KALDROMonitorAU::MonitorLinkController::Collaborators> link = std::nullopt);
    ~MonitorPlugin();

    void connect(std::uint32_t port, void* data);
    void activate();
    void run(std::uint32_t frames);
    void deactivate();

    Platform::UI::RunLoop& loop() { return *loop_; }
    const std::shared_ptr<KALDROMonitorAU::AudioUnitViewController>& controller() const {
        return controller_;
    }
    std::uint32_t channels() const { return channels_; }
    // One panel per instance: the controller has one view.
    bool panelOpen() const { return panelOpen_; }
    void setPanelOpen(bool open) { panelOpen_ = open; }

  private:
    MonitorPlugin(std::uint32_t channels, double sampleRate);
    void readPosition(const LV2_Atom_Object* object);
    void render(std::uint32_t offset, std::uint32_t frames);

    std::uint32_t channels_;
    double sampleRate_;
    std::unique_ptr<Platform::UI::RunLoop> loop_;
    std::shared_ptr<KALDROMonitorAU::AudioUnitViewController> controller_;
    std::shared_ptr<KALDROMonitorAU::MonitorAudioUnit> unit_;
    std::optional<PositionURIDs> urids_;
    std::shared_ptr<KaldroHosts::HostTransport> transport_;

    std::array<const float*, 2> inputs_{};
    std::array<float*, 2> outputs_{};
    const LV2_Atom_Sequence* control_ = nullptr;

    std::unique_ptr<KaldroHosts::UnitRenderer> renderer_;
    bool panelOpen_ = false;                     // UI thread
    bool waitsForLink_ = false;                  // the production link, on its own threads
    std::array<const float*, 2> pieceInputs_{};  // the ports from the piece's first frame
    std::array<float*, 2> pieceOutputs_{};
};

}  // namespace KaldroLV2
