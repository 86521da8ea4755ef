#include "Platform/ui/HostingView.h"

#include "Platform/ui/Renderer.h"

namespace Platform::UI {

HostingView::HostingView(std::function<View()> body, Size size)
    : body_(std::move(body)), size_(size) {}

void HostingView::setNeedsDisplay() {
    const bool was = dirty_;
    dirty_ = true;
    if (!was && onNeedsDisplay_) onNeedsDisplay_();
}

const Placed& HostingView::layout() {
    if (dirty_ || !placed_) {
        placed_ = engine_.layout(body_(), size_);
        dirty_ = false;
    }
    return *placed_;
}

void HostingView::draw(cairo_t* cr) { render(cr, layout(), text_); }

bool HostingView::click(Point point) {
    const auto action = LayoutEngine::actionAt(layout(), point);
    if (!action) return false;
    action();
    return true;
}

}  // namespace Platform::UI
