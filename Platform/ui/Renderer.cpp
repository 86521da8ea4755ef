#include "Platform/ui/Renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "Platform/ui/Symbols.h"

namespace Platform::UI {

namespace {

constexpr double pi = 3.14159265358979323846;

void setColor(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

void shapePath(cairo_t* cr, const Placed& p, double inset) {
    const double x = p.frame.x + inset, y = p.frame.y + inset;
    const double w = std::max(0.0, p.frame.width - 2 * inset);
    const double h = std::max(0.0, p.frame.height - 2 * inset);
    cairo_new_path(cr);
    switch (p.shape) {
        case Node::ShapeKind::rectangle:
            cairo_rectangle(cr, x, y, w, h);
            break;
        case Node::ShapeKind::circle:
            cairo_arc(cr, x + w / 2, y + h / 2, std::min(w, h) / 2, 0, 2 * pi);
            break;
        case Node::ShapeKind::roundedRectangle:
            Symbols::roundedBox(cr, x, y, w, h, std::max(0.0, p.cornerRadius - inset));
            break;
    }
}

void drawOne(cairo_t* cr, const Placed& p, const TextEngine& text) {
    switch (p.kind) {
        case Placed::Kind::shape:
            if (p.fill) {
                shapePath(cr, p, 0);
                setColor(cr, *p.fill);
                cairo_fill(cr);
            }
            if (p.stroke) {
                // The stroke lies inside the shape, as an outline drawn on it.
                shapePath(cr, p, p.lineWidth / 2);
                setColor(cr, *p.stroke);
                cairo_set_line_width(cr, p.lineWidth);
                cairo_stroke(cr);
            }
            break;
        case Placed::Kind::divider:
            setColor(cr, p.color);
            cairo_rectangle(cr, p.frame.x, p.frame.y, p.frame.width, p.frame.height);
            cairo_fill(cr);
            break;
        case Placed::Kind::text: {
            PangoRectangle logical;
            pango_layout_get_extents(p.layout, nullptr, &logical);
            const double dx = static_cast<double>(logical.x) / PANGO_SCALE;
            text.draw(cr, p.layout, {p.frame.x - dx, p.frame.y}, p.color);
            break;
        }
        case Placed::Kind::symbol:
            Symbols::draw(cr, p.symbolName, p.frame, p.symbolSize, p.weight, p.color);
            break;
        case Placed::Kind::group:
        case Placed::Kind::button:
        case Placed::Kind::accessibility:
            break;
    }
}

void renderTree(cairo_t* cr, const Placed& p, const TextEngine& text,
                const std::optional<Rect>& clip) {
    if (!clip || p.frame.intersects(*clip) || p.kind == Placed::Kind::group) drawOne(cr, p, text);
    for (const auto& child : p.children) renderTree(cr, child, text, clip);
}

}  // namespace

void render(cairo_t* cr, const Placed& root, const TextEngine& text, std::optional<Rect> clip) {
    cairo_save(cr);
    if (clip) {
        cairo_rectangle(cr, clip->x, clip->y, clip->width, clip->height);
        cairo_clip(cr);
    }
    renderTree(cr, root, text, clip);
    cairo_restore(cr);
}

}  // namespace Platform::UI
