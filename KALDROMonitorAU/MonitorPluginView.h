#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KALDROMonitorAU/MonitorPanelModel.h"
#include "Platform/ui/HostingView.h"
#include "Platform/ui/Layout.h"
#include "Platform/ui/RunLoop.h"
#include "Platform/ui/View.h"

namespace KALDROMonitorAU {

// The plug-in's whole window content, 780 × 470: header, connection and pairing, sending and
// format, send levels and audio path, the save-and-send prompt, footer. Built from the model
// on every render; holds no state of its own but the countdown's 1-second refresh.
namespace MonitorPluginView {

struct Status {
    std::string word;
    Platform::UI::Color dot;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Headline {
    std::string headline;
    Platform::UI::Color color;
    std::string subline;
    friend bool operator==(const Headline&, const Headline&) = default;
};

// The pieces the tables choose, for the model's state.
Status status(const MonitorPanelModel& model);
std::string detail(const MonitorPanelModel& model);
Headline headline(const MonitorPanelModel& model);
std::string sampleRateText(const std::optional<double>& sampleRate);
std::string codeText(const std::string& code);  // "123 456" for six characters
std::string displayName(const Monitor::MonitorHost::Peer& peer);
// The countdown line at wall-clock `now`, when the prompt shows one.
std::optional<std::string> countdown(const MonitorPanelModel::SavePromptState& state, double now);
// The send meter: whether segment `i` (0…39) is lit at `level` dB, and the colour it is lit in.
bool segmentLit(int i, double level);
Platform::UI::Color segmentColor(int i);
// Relights the laid-out meter of `side` ("L" or "R") for `level`; the area that changed.
std::optional<Platform::UI::Rect> lightMeter(Platform::UI::Placed& root, const std::string& side,
                                             double level);

// The whole panel at wall-clock `now`; `version` is the plug-in's version text.
Platform::UI::View body(const MonitorPanelModel& model, double now, const std::string& version);

}  // namespace MonitorPluginView

// Hosts the panel for one model: re-renders when a published field changes, and once a
// second while a countdown is shown. Main thread only.
class MonitorPluginHost {
  public:
    using WallClock = std::function<double()>;

    MonitorPluginHost(std::shared_ptr<MonitorPanelModel> model, Platform::UI::RunLoop& loop,
                      WallClock wallClock);
    ~MonitorPluginHost();
    MonitorPluginHost(const MonitorPluginHost&) = delete;
    MonitorPluginHost& operator=(const MonitorPluginHost&) = delete;

    Platform::UI::HostingView& view() { return view_; }
    bool countdownRunning() const { return countdownTimer_ != nullptr; }

  private:
    Platform::UI::View build();

    std::shared_ptr<MonitorPanelModel> model_;
    Platform::UI::RunLoop& loop_;
    WallClock wallClock_;
    int observer_ = -1;
    std::shared_ptr<Platform::UI::RunLoopTimer> countdownTimer_;
    Platform::UI::HostingView view_;
};

}  // namespace KALDROMonitorAU
