/*
 * Keeps one laid-out tree between draws and tracks what is stale: `dirty_` for the whole tree,
 * `damage_` for edits made in place. Drawing and clicks both go through `layout`, which calls the
 * body again only when it must.
 */
#include "Platform/ui/HostingView.h"

#include "Platform/ui/Renderer.h"

#include <algorithm>

namespace Platform::UI {

HostingView::HostingView(std::function<View()> body, Size size)
    : body_(std::move(body)), size_(size) {}

void HostingView::setNeedsDisplay() {
    const bool was = dirty_;
    dirty_ = true;
    // Only the first change since the last layout notifies; later ones join the same redraw.
    if (!was && onNeedsDisplay_) onNeedsDisplay_();
}

const Placed& HostingView::layout() {
    if (dirty_ || !placed_) {
        placed_ = engine_.layout(body_(), size_);
        dirty_ = false;
    }
    return *placed_;
}

void HostingView::patch(const std::function<std::optional<Rect>(Placed&)>& patcher) {
    if (dirty_ || !placed_) return setNeedsDisplay();
    const auto changed = patcher(*placed_);
    if (!changed) return;
    const bool was = damage_.has_value();
    if (!damage_) {
        damage_ = changed;
    } else {
        // Grows to the smallest rectangle around both areas: x 0 to 10 and 20 to 30 become 0 to
        // 30.
        const double x = std::min(damage_->x, changed->x), y = std::min(damage_->y, changed->y);
        damage_ = Rect{x, y, std::max(damage_->maxX(), changed->maxX()) - x,
                       std::max(damage_->maxY(), changed->maxY()) - y};
    }
    if (!was && onNeedsDisplay_) onNeedsDisplay_();
}

void HostingView::draw(cairo_t* cr) {
    render(cr, layout(), text_, symbols_);
    damage_.reset();
}

void HostingView::drawDamage(cairo_t* cr) {
    if (dirty_ || !damage_) return draw(cr);
    render(cr, layout(), text_, symbols_, damage_);
    damage_.reset();
}

bool HostingView::click(Point point) {
    const auto action = LayoutEngine::actionAt(layout(), point);
    if (!action) return false;
    // Runs on a copy of the function, so the action may change the tree.
    action();
    return true;
}

}  // namespace Platform::UI
