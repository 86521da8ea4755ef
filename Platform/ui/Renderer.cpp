/*
 * Walks a placed tree and paints each element before its children. Neighbouring leaf shapes that
 * share a fill and do not overlap are gathered by renderTree() and painted together by fillRun();
 * other elements go through drawOne(). Shapes lying on whole pixels are split into Pieces, while
 * the rest are drawn as ordinary paths by shapePath(). Symbols pass through the raster cache under
 * a key that describes their look but not their place.
 */
#include "Platform/ui/Renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "Platform/ui/Symbols.h"

namespace Platform::UI {

namespace {

constexpr double pi = 3.14159265358979323846;

void setColor(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

bool whole(double v) {
    return v == std::floor(v);
}

// A rounded rectangle on whole pixels, cut into the boxes of its straight parts and its four
// corners: Cairo fills boxes without antialiasing work, so only the corners cost. The pieces
// do not overlap, so the pixels are those of the whole shape.
struct Pieces {
    Rect frame;
    double radius;
    // Returns nothing for circles and for shapes with a fractional edge or radius, which callers
    // then draw as one path. The radius is capped at half the shorter side, so a 20 by 10 frame
    // with corner radius 8 gets 5 and the corner squares cannot overlap.
    static std::optional<Pieces> of(const Placed& p) {
        if (p.shape == Node::ShapeKind::circle) return std::nullopt;
        const Rect f = p.frame;
        const double r = p.shape == Node::ShapeKind::rectangle
                             ? 0
                             : std::min({std::max(0.0, p.cornerRadius), f.width / 2, f.height / 2});
        if (!whole(f.x) || !whole(f.y) || !whole(f.width) || !whole(f.height) || !whole(r))
            return std::nullopt;
        return Pieces{f, r};
    }
    // The area inside, less the corner squares.
    void fillBoxes(cairo_t* cr) const {
        const auto [x, y, w, h] = frame;
        const double r = radius;
        // The middle box takes the full height between the corners, the two side boxes only the
        // height between them. For a 20 by 10 frame with radius 3 that is x 3 to 17 at full
        // height, plus 3 wide strips from y 3 to 7.
        cairo_rectangle(cr, x + r, y, w - 2 * r, h);
        if (r > 0) {
            cairo_rectangle(cr, x, y + r, r, h - 2 * r);
            cairo_rectangle(cr, x + w - r, y + r, r, h - 2 * r);
        }
    }
    // The corners' quarter discs, less `inner` (the inside of an outline).
    void corners(cairo_t* cr, double inner) const {
        if (radius <= 0) return;
        const auto [x, y, w, h] = frame;
        const double r = radius;
        const Point centres[] = {
            {x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
        for (int i = 0; i < 4; ++i) {
            // Angles grow clockwise on screen because y points down, so i = 0 runs from −90° to
            // 0°, the top right corner, and the centres must stay in this clockwise order.
            const double from = -pi / 2 + i * pi / 2, to = from + pi / 2;
            const auto [cx, cy] = centres[i];
            // Without a new subpath, Cairo would join the previous corner to the start of this arc
            // with a line.
            cairo_new_sub_path(cr);
            cairo_arc(cr, cx, cy, r, from, to);
            if (inner > 0) {
                // Going back along the inner radius closes a ring segment; without an inner radius
                // the line to the centre closes a quarter disc.
                cairo_arc_negative(cr, cx, cy, inner, to, from);
            } else {
                cairo_line_to(cr, cx, cy);
            }
            cairo_close_path(cr);
        }
    }
    // An outline `width` wide inside the edge.
    void outlineBoxes(cairo_t* cr, double width) const {
        const auto [x, y, w, h] = frame;
        const double r = radius;
        cairo_rectangle(cr, x + r, y, w - 2 * r, width);
        cairo_rectangle(cr, x + r, y + h - width, w - 2 * r, width);
        cairo_rectangle(cr, x, y + r, width, h - 2 * r);
        cairo_rectangle(cr, x + w - width, y + r, width, h - 2 * r);
    }
};

// Replaces the current path with the shape moved inward by `inset` on each side. The corner radius
// shrinks by the same amount so the curves stay concentric, and sizes stop at zero when the inset
// exceeds half the frame.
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

void drawShape(cairo_t* cr, const Placed& p) {
    const auto pieces = Pieces::of(p);
    if (p.fill) {
        setColor(cr, *p.fill);
        if (pieces) {
            cairo_new_path(cr);
            pieces->fillBoxes(cr);
            // Filled apart from the corners: cairo_fill also clears the path, so the curves do not
            // take the boxes out of Cairo's cheap case.
            cairo_fill(cr);
            pieces->corners(cr, 0);
            cairo_fill(cr);
        } else {
            shapePath(cr, p, 0);
            cairo_fill(cr);
        }
    }
    if (p.stroke) {
        setColor(cr, *p.stroke);
        const double width = p.lineWidth;
        // The band must fit within the corner squares, because outlineBoxes() leaves those to
        // corners(). Width 2 on radius 8 gives an inner radius of 6; a width above the radius
        // would make it negative. A plain rectangle has radius 0, so any visible stroke on it
        // takes the path below.
        if (pieces && whole(width) && width <= pieces->radius &&
            2 * width <= std::min(p.frame.width, p.frame.height)) {
            cairo_new_path(cr);
            pieces->outlineBoxes(cr, width);
            cairo_fill(cr);
            pieces->corners(cr, pieces->radius - width);
            cairo_fill(cr);
        } else {
            // The stroke lies inside the shape, as an outline drawn on it.
            shapePath(cr, p, width / 2);
            // Cairo centres a stroke on its path, so the half-width inset puts the outer edge on
            // the frame: width 2 and radius 8 give a path 1 inside with radius 7.
            cairo_set_line_width(cr, width);
            cairo_stroke(cr);
        }
    }
}

// Whatever changes a symbol's pixels has to be in this key, or the cache would hand back an image
// with the old look. The position is left out on purpose, since the cache adds the sub-pixel part
// itself.
std::string symbolKey(const Placed& p) {
    char key[160];
    std::snprintf(key, sizeof key, "%s|%g|%d|%g,%g,%g,%g|%gx%g", p.symbolName.c_str(), p.symbolSize,
                  static_cast<int>(p.weight), p.color.red, p.color.green, p.color.blue,
                  p.color.alpha, p.frame.width, p.frame.height);
    return key;
}

void drawOne(cairo_t* cr, const Placed& p, const TextEngine& text, RasterCache& symbols) {
    switch (p.kind) {
        case Placed::Kind::shape:
            drawShape(cr, p);
            break;
        case Placed::Kind::divider:
            setColor(cr, p.color);
            cairo_rectangle(cr, p.frame.x, p.frame.y, p.frame.width, p.frame.height);
            cairo_fill(cr);
            break;
        case Placed::Kind::text: {
            PangoRectangle logical;
            pango_layout_get_extents(p.layout, nullptr, &logical);
            // Aligned text can start some way into its layout. Taking that offset off puts the
            // text's logical left edge on the frame: an offset of 20 pixels in a frame at 100
            // draws from 80.
            const double dx = static_cast<double>(logical.x) / PANGO_SCALE;
            text.draw(cr, p.layout, {p.frame.x - dx, p.frame.y}, p.color);
            break;
        }
        case Placed::Kind::symbol: {
            // A symbol may reach its line width past its box.
            const double margin = std::ceil(Symbols::lineWidth(p.symbolSize, p.weight)) + 1;
            // The cached image ends at these bounds, so strokes beyond them would be cut off. A
            // line width of 1.5 rounds up to 2 and gives a margin of 3 on each side.
            const Rect bounds{p.frame.x - margin, p.frame.y - margin, p.frame.width + 2 * margin,
                              p.frame.height + 2 * margin};
            symbols.draw(cr, symbolKey(p), bounds, [&p](cairo_t* to) {
                Symbols::draw(to, p.symbolName, p.frame, p.symbolSize, p.weight, p.color);
            });
            break;
        }
        case Placed::Kind::group:
        case Placed::Kind::button:
        case Placed::Kind::accessibility:
            break;
    }
}

bool meets(const Placed& p, const std::optional<Rect>& clip) {
    return !clip || p.frame.intersects(*clip);
}

// A leaf shape that is only filled: a run of these in one colour is drawn as one path.
bool batchable(const Placed& p) {
    return p.kind == Placed::Kind::shape && p.fill && !p.stroke && p.children.empty();
}

// Fills siblings [first, last) together: one path costs far less than one fill each, and as
// they do not overlap the pixels are the same.
void fillRun(cairo_t* cr, std::vector<Placed>::const_iterator first,
             std::vector<Placed>::const_iterator last, const std::optional<Rect>& clip) {
    // The colour comes from the first shape alone, so the range must not be empty and its fills
    // must be equal, as the loop in renderTree() ensures.
    setColor(cr, *first->fill);
    // Shapes off the pixel grid one by one; the rest as the boxes of all, then the corners.
    bool corners = false;
    for (auto it = first; it != last; ++it) {
        if (!meets(*it, clip)) continue;
        if (const auto pieces = Pieces::of(*it)) {
            corners = corners || pieces->radius > 0;
        } else {
            shapePath(cr, *it, 0);
            cairo_fill(cr);
        }
    }
    // Starts the shared path afresh, so nothing left from the single shapes is filled again.
    cairo_new_path(cr);
    for (auto it = first; it != last; ++it) {
        if (!meets(*it, clip)) continue;
        if (const auto pieces = Pieces::of(*it)) pieces->fillBoxes(cr);
    }
    cairo_fill(cr);
    // Runs of square shapes need no further pass over the siblings.
    if (!corners) return;
    for (auto it = first; it != last; ++it) {
        if (!meets(*it, clip)) continue;
        if (const auto pieces = Pieces::of(*it)) pieces->corners(cr, 0);
    }
    cairo_fill(cr);
}

void renderTree(cairo_t* cr, const Placed& p, const TextEngine& text, RasterCache& symbols,
                const std::optional<Rect>& clip) {
    // Missing the clip skips only this element's own drawing; the children are still visited and
    // tested by their own frames.
    if (meets(p, clip) || p.kind == Placed::Kind::group) drawOne(cr, p, text, symbols);
    const auto& children = p.children;
    for (auto it = children.begin(); it != children.end();) {
        if (!batchable(*it)) {
            renderTree(cr, *it, text, symbols, clip);
            ++it;
            continue;
        }
        auto last = std::next(it);
        // The run grows while the next sibling has the same fill and touches no frame already in
        // it. With overlaps, a translucent colour would blend once in a joint path instead of once
        // per shape. The first sibling that fails ends the run and is looked at afresh, which
        // keeps the drawing order.
        while (last != children.end() && batchable(*last) && *last->fill == *it->fill &&
               std::none_of(it, last,
                            [&](const Placed& q) { return q.frame.intersects(last->frame); })) {
            ++last;
        }
        fillRun(cr, it, last, clip);
        it = last;
    }
}

}  // namespace

void render(cairo_t* cr, const Placed& root, const TextEngine& text, RasterCache& symbols,
            std::optional<Rect> clip) {
    cairo_save(cr);
    // The frame tests only skip whole elements; this clip also cuts those that lie partly outside.
    // The surrounding save and restore keep it from reaching the caller's later drawing.
    if (clip) {
        cairo_rectangle(cr, clip->x, clip->y, clip->width, clip->height);
        cairo_clip(cr);
    }
    renderTree(cr, root, text, symbols, clip);
    cairo_restore(cr);
}

}  // namespace Platform::UI
