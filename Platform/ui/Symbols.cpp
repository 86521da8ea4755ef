/*
 * Draws each named symbol with Cairo strokes and fills, scaled by one size and centred on one
 * point. A table maps each name to a drawing function; `draw` sets up colour, clip and line width,
 * then hands over to the function it finds there, or outlines the box when there is none. `has`
 * and `names` read the same table, so a new entry shows up in all three. The drawing functions
 * change line cap, line width and path freely and rely on `draw` to save and restore the Cairo
 * state around them.
 */
#include "Platform/ui/Symbols.h"

#include <cairo.h>

#include <cmath>
#include <functional>
#include <map>

namespace Platform::UI::Symbols {

namespace {

constexpr double pi = 3.14159265358979323846;

}  // namespace

// The width grows with the size but stops at 1, so small or light symbols keep a visible stroke:
// size 13 gives 1.04 at regular, while light would give 0.78 and is raised to 1.
double lineWidth(double size, Weight weight) {
    const double factor = weight == Weight::light      ? 0.06
                          : weight == Weight::regular  ? 0.08
                          : weight == Weight::medium   ? 0.09
                          : weight == Weight::semibold ? 0.10
                                                       : 0.12;
    return std::max(1.0, size * factor);
}

namespace {

// A phone outline of height `h` centred at (cx, cy).
void phone(cairo_t* cr, double cx, double cy, double h, double line) {
    // The width follows from the height: h = 20 gives w = 10.4 and a corner radius of about 2.3.
    // The current path must be empty on entry, because the first stroke draws whatever is already
    // in it.
    const double w = h * 0.52;
    roundedBox(cr, cx - w / 2, cy - h / 2, w, h, w * 0.22);
    cairo_set_line_width(cr, line);
    cairo_stroke(cr);
    // A short bar below the top edge, 0.3 w long and a tenth of the height down. Its ends take the
    // line cap the caller has set.
    cairo_move_to(cr, cx - w * 0.15, cy - h / 2 + h * 0.1);
    cairo_line_to(cr, cx + w * 0.15, cy - h / 2 + h * 0.1);
    cairo_stroke(cr);
}

// `count` arcs on each chosen side of (cx, cy), from radius `first` outwards.
void waves(cairo_t* cr, double cx, double cy, double first, double step, int count, bool left,
           bool right, double line) {
    cairo_set_line_width(cr, line);
    for (int i = 0; i < count; ++i) {
        // The first arc has radius `first` itself: at size 20, a first of 0.25 and a step of 0.2
        // give radii 5 and 9.
        const double r = first + step * i;
        if (right) {
            cairo_new_sub_path(cr);
            // Cairo's y axis points down and angles grow clockwise from the right, so −45° to 45°
            // is the right-hand quarter; the left one below runs from 135° to 225°.
            cairo_arc(cr, cx, cy, r, -pi / 4, pi / 4);
            cairo_stroke(cr);
        }
        if (left) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, cx, cy, r, 3 * pi / 4, 5 * pi / 4);
            cairo_stroke(cr);
        }
    }
}

using Drawing = std::function<void(cairo_t*, double cx, double cy, double s, double line)>;

// Built on the first call and never changed afterwards, so references into it stay good. Each
// function gets the centre, the size `s` and the finished line width, and must leave no path
// behind for the next one.
const std::map<std::string, Drawing>& drawings() {
    static const std::map<std::string, Drawing> all = {
        {"waveform",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             const double heights[] = {0.25, 0.55, 0.9, 0.6, 1.0, 0.45, 0.7, 0.3};
             const double gap = s / 8.5;
             cairo_set_line_width(cr, line);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             for (int i = 0; i < 8; ++i) {
                 // Bars sit at −3.5 to 3.5 gaps from the centre, which keeps the row symmetrical;
                 // the outer two are 7 / 8.5, about 0.82 of the size, apart.
                 const double x = cx + (i - 3.5) * gap;
                 // Half a bar's length, since it is drawn both up and down from the centre. At
                 // size 20 the tallest bar reaches 8 each way, and its round caps add half a line
                 // width at each end.
                 const double h = heights[i] * s * 0.8 / 2;
                 cairo_move_to(cr, x, cy - h);
                 cairo_line_to(cr, x, cy + h);
             }
             cairo_stroke(cr);
         }},
        {"wifi",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             // The arcs share a centre below the middle of the box. The largest has radius 0.66 s
             // and so tops out 0.34 s above the middle, which balances the 0.32 s below it.
             const double base = cy + s * 0.32;
             cairo_set_line_width(cr, line);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             for (int i = 1; i <= 3; ++i) {
                 cairo_new_sub_path(cr);
                 cairo_arc(cr, cx, base, s * 0.22 * i, -3 * pi / 4, -pi / 4);
                 cairo_stroke(cr);
             }
             // The dot's radius comes from the line width, so it thickens with the weight as the
             // arcs do.
             cairo_arc(cr, cx, base, line * 0.9, 0, 2 * pi);
             cairo_fill(cr);
         }},
        {"iphone", [](cairo_t* cr, double cx, double cy, double s,
                      double line) { phone(cr, cx, cy, s * 0.95, line); }},
        {"dot.radiowaves.left.and.right",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             cairo_arc(cr, cx, cy, s * 0.1, 0, 2 * pi);
             cairo_fill(cr);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             waves(cr, cx, cy, s * 0.25, s * 0.2, 2, true, true, line);
         }},
        {"pause.circle",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             cairo_set_line_width(cr, line);
             cairo_arc(cr, cx, cy, s * 0.45, 0, 2 * pi);
             cairo_stroke(cr);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             for (const double dx : {-0.12, 0.12}) {
                 cairo_move_to(cr, cx + dx * s, cy - s * 0.17);
                 cairo_line_to(cr, cx + dx * s, cy + s * 0.17);
             }
             cairo_stroke(cr);
         }},
        {"checkmark.circle.fill",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             // The tick is cut out of the disc with the clear operator. The group confines that to
             // the symbol; drawn straight to the target, it would also erase what lies behind.
             // Popping the group brings back the earlier operator, so the final paint blends
             // normally.
             cairo_push_group(cr);
             cairo_arc(cr, cx, cy, s * 0.46, 0, 2 * pi);
             cairo_fill(cr);
             cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
             cairo_set_line_width(cr, line * 1.2);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
             cairo_move_to(cr, cx - s * 0.2, cy + s * 0.01);
             cairo_line_to(cr, cx - s * 0.05, cy + s * 0.16);
             cairo_line_to(cr, cx + s * 0.21, cy - s * 0.14);
             cairo_stroke(cr);
             cairo_pop_group_to_source(cr);
             cairo_paint(cr);
         }},
        {"iphone.radiowaves.left.and.right",
         [](cairo_t* cr, double cx, double cy, double s, double line) {
             phone(cr, cx, cy, s * 0.7, line);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
             waves(cr, cx, cy, s * 0.32, s * 0.14, 2, true, true, line);
         }},
    };
    return all;
}

}  // namespace

void roundedBox(cairo_t* cr, double x, double y, double w, double h, double r) {
    // With w = 10, h = 4 and r = 6 the radius becomes 2, which gives a pill shape instead of arcs
    // that overlap.
    r = std::min({r, w / 2, h / 2});
    // Starts without a current point; otherwise Cairo would join the previous point to the first
    // arc. Each later arc is joined to the one before by a straight side, and closing the path
    // adds the top edge.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

bool has(const std::string& name) {
    return drawings().count(name) != 0;
}

// The names come in the map's sorted order, not the order they are written in. The list is copied
// once, on the first call.
const std::vector<std::string>& names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> made;
        for (const auto& [name, drawing] : drawings()) made.push_back(name);
        return made;
    }();
    return all;
}

// `size` sets the scale and `box` only the centre and the clip, so a symbol larger than its box is
// cut off a line width or so outside it.
void draw(cairo_t* cr, const std::string& name, Rect box, double size, Weight weight, Color color) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    const double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    const double line = lineWidth(size, weight);
    // A symbol stays in its box; the clip also keeps any group it draws through small.
    // Whole pixels: a clip on the pixel grid is a cheap region, not a mask.
    const double left = std::floor(box.x - line), top = std::floor(box.y - line);
    cairo_rectangle(cr, left, top, std::ceil(box.maxX() + line) - left,
                    std::ceil(box.maxY() + line) - top);
    cairo_clip(cr);
    if (const auto found = drawings().find(name); found != drawings().end()) {
        found->second(cr, cx, cy, size, line);
    } else {
        cairo_set_line_width(cr, 1);
        // Half a pixel in, a line of width 1 fills whole pixels when the box lies on them: for a
        // box from 0 to 20 the path runs from 0.5 to 19.5 and the stroke covers 0 to 1 and 19 to
        // 20.
        cairo_rectangle(cr, box.x + 0.5, box.y + 0.5, box.width - 1, box.height - 1);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

}  // namespace Platform::UI::Symbols
