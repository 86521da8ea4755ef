#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "Platform/ui/Color.h"
#include "Platform/ui/HostingView.h"
#include "Platform/ui/RunLoop.h"

namespace Platform::UI {

// An X11 window showing a hosted view: top-level, or a child of a window a host gives (a
// plug-in's editor). Redrawn on expose and when the view needs display; a click with the first
// button calls the action under it. Events are handled when the run loop it is attached to
// finds the connection readable. Main thread only.
class X11Window {
  public:
    // `display`: absent for $DISPLAY. `parent`: absent for a top-level window named `title`.
    static tl::expected<std::unique_ptr<X11Window>, std::string> open(
        HostingView& view, Color background, RunLoop& loop, std::optional<unsigned long> parent,
        std::optional<std::string> display = std::nullopt, const std::string& title = "");
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    unsigned long windowID() const;
    // Handles every event waiting on the connection.
    void processEvents();
    // Draws the whole window.
    void redraw();
    // The window manager asked to close a top-level window.
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    struct Native;

  private:
    void draw(bool onlyDamage);
    void drawUnderTrap(bool onlyDamage);
    void handleQueuedEvents();
    X11Window(HostingView& view, Color background, RunLoop& loop, std::unique_ptr<Native> native);

    HostingView& view_;
    Color background_;
    RunLoop& loop_;
    std::unique_ptr<Native> native_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool redrawPosted_ = false;
    bool eventsPosted_ = false;
    std::function<void()> onClose_;
};

}  // namespace Platform::UI
