#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "MonitorPlugin.h"
#include "Platform/ui/X11Window.h"

namespace KaldroLV2 {

// The plug-in's panel inside a host's window: the view controller's view in an X11 child of
// the window the host gives. The host's idle calls handle its events and run the instance's
// run loop, which carries the controller's 1/30 s tick. Closing it stops the tick and leaves
// no window behind. Host's UI thread only.
class MonitorUI {
  public:
    static constexpr int width = 780;
    static constexpr int height = 470;

    // `display`: absent for $DISPLAY.
    static tl::expected<std::unique_ptr<MonitorUI>, std::string> open(
        MonitorPlugin& plugin, unsigned long parent,
        std::optional<std::string> display = std::nullopt);
    ~MonitorUI();
    MonitorUI(const MonitorUI&) = delete;
    MonitorUI& operator=(const MonitorUI&) = delete;

    unsigned long windowID() const { return window_->windowID(); }
    void idle();

  private:
    explicit MonitorUI(MonitorPlugin& plugin) : plugin_(plugin) {}

    MonitorPlugin& plugin_;
    std::unique_ptr<Platform::UI::X11Window> window_;
};

}  // namespace KaldroLV2
