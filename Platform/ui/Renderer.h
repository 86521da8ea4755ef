#pragma once

#include "Platform/ui/Layout.h"
#include "Platform/ui/TextEngine.h"

using cairo_t = struct _cairo;

namespace Platform::UI {

// Draws a laid-out tree with Cairo (shapes, symbols) and Pango (texts), in drawing order.
// `clip`, when given, limits drawing to elements that meet it.
void render(cairo_t* cr, const Placed& root, const TextEngine& text,
            std::optional<Rect> clip = std::nullopt);

}  // namespace Platform::UI
