#pragma once

#include <string>
#include <vector>

#include "Platform/ui/Color.h"
#include "Platform/ui/Geometry.h"
#include "Platform/ui/View.h"

using cairo_t = struct _cairo;

namespace Platform::UI {

// Our own vector drawings for the named system symbols the panel uses.
namespace Symbols {

// Adds a rounded rectangle to the current path (the radius held to half the shorter side).
void roundedBox(cairo_t* cr, double x, double y, double w, double h, double r);

// Whether `name` is one of ours.
bool has(const std::string& name);
const std::vector<std::string>& names();
// The width of a symbol's lines at `size` and `weight`.
double lineWidth(double size, Weight weight);
// Draws `name` centred in `box`; the stroke follows the weight. Unknown names draw a box
// outline, so a missing symbol is visible rather than silently absent.
void draw(cairo_t* cr, const std::string& name, Rect box, double size, Weight weight, Color color);

}  // namespace Symbols

}  // namespace Platform::UI
