#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "KALDROMonitorAU/MonitorPanelModel.h"
#include "KALDROMonitorAU/MonitorPluginView.h"
#include "Platform/ui/RunLoop.h"

namespace KALDROMonitorAU {

// The plug-in's principal class: the factory that makes the audio unit, and the controller of
// the panel. A 1/30 s timer on the main run loop pulls levels, the host's snapshot, the
// advertising state and standby into the model, the save prompt at 2 Hz and the output format
// at 1 Hz; the model's callbacks reach the unit's link and the registry. Main thread only.
class AudioUnitViewController : public std::enable_shared_from_this<AudioUnitViewController> {
  public:
    static constexpr double tickInterval = 1.0 / 30.0;

    // Where the controller's time, main thread, registry and link come from.
    struct Environment {
        Platform::UI::RunLoop* loop = nullptr;  // absent: the main run loop
        std::function<double()> wallClock;      // absent: the system's
        std::function<std::optional<std::filesystem::path>()> registryDirectory;
        std::optional<MonitorLinkController::Collaborators> link;  // absent: production
        std::optional<std::string> macName;  // absent: the computer's name, or "Mac"
    };

    // Must be owned by a `std::shared_ptr` (see `make`).
    static std::shared_ptr<AudioUnitViewController> make(Environment environment);
    static std::shared_ptr<AudioUnitViewController> make() { return make(Environment()); }
    ~AudioUnitViewController();

    // Makes the unit; its initialiser's error is passed on unchanged and nothing is wired.
    tl::expected<std::shared_ptr<MonitorAudioUnit>, Platform::Error> createAudioUnit(
        const Platform::AudioComponentDescription& description);

    void loadView();
    // The panel's hosting view once `loadView` ran.
    Platform::UI::HostingView* view();
    Platform::UI::Size preferredContentSize() const { return preferredContentSize_; }
    void viewWillAppear();
    void viewDidDisappear();

    const std::shared_ptr<MonitorPanelModel>& model() const { return model_; }
    const std::shared_ptr<MonitorAudioUnit>& audioUnit() const { return audioUnit_; }
    bool timerRunning() const { return timer_ != nullptr; }

  private:
    explicit AudioUnitViewController(Environment environment);
    void tick();
    void refreshFormat();
    void refreshSavePrompt();
    std::optional<std::filesystem::path> registryDirectory() const;

    Environment environment_;
    Platform::UI::RunLoop& loop_;
    std::shared_ptr<MonitorAudioUnit> audioUnit_;
    std::shared_ptr<MonitorPanelModel> model_;
    std::unique_ptr<MonitorPluginHost> host_;
    Platform::UI::Size preferredContentSize_;
    std::shared_ptr<Platform::UI::RunLoopTimer> timer_;
    double lastTick_;
    std::int64_t formatTick_ = 0;
};

}  // namespace KALDROMonitorAU
