#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/ui/Layout.h"
#include "Platform/ui/RasterCache.h"
#include "Platform/ui/TextEngine.h"
#include "Platform/ui/View.h"

using cairo_t = struct _cairo;

namespace Platform::UI {

// Hosts a declarative view: rebuilds the tree from `body` when told the model changed, lays it
// out at a fixed size, draws it and turns clicks into the actions of the buttons hit. A surface
// (an image or a window) asks it to draw; `onNeedsDisplay` tells the surface to ask again.
// Main thread only.
class HostingView {
  public:
    HostingView(std::function<View()> body, Size size);

    Size size() const { return size_; }
    // The tree changed: rebuild and lay out before the next draw.
    void setNeedsDisplay();
    // Changes that keep every frame: `patch` edits the current layout in place and returns
    // the area it changed; if there is no layout yet, or a rebuild is already due, it is not
    // called and the next draw rebuilds as usual.
    void patch(const std::function<std::optional<Rect>(Placed&)>& patch);
    // The area changed by patches since the last draw; absent: everything.
    std::optional<Rect> damage() const { return damage_; }
    bool needsDisplay() const { return dirty_; }
    void setOnNeedsDisplay(std::function<void()> callback) {
        onNeedsDisplay_ = std::move(callback);
    }

    // The current layout, rebuilt first if the tree changed.
    const Placed& layout();
    void draw(cairo_t* cr);
    // Draws only what patches changed since the last draw (everything after a rebuild).
    void drawDamage(cairo_t* cr);
    // Calls the action of the button under `point`; false if there is none.
    bool click(Point point);

    TextEngine& textEngine() { return text_; }

  private:
    std::function<View()> body_;
    Size size_;
    TextEngine text_;
    LayoutEngine engine_{text_};
    RasterCache symbols_;
    std::optional<Placed> placed_;
    bool dirty_ = true;
    std::optional<Rect> damage_;  // when only patches happened since the last draw
    std::function<void()> onNeedsDisplay_;
};

}  // namespace Platform::UI
