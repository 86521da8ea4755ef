#pragma once

#include "Platform/ui/Layout.h"
#include "Platform/ui/RasterCache.h"
#include "Platform/ui/TextEngine.h"

using cairo_t = struct _cairo;

namespace Platform::UI {

// Draws a laid-out tree with Cairo (shapes, symbols) and Pango (texts), in drawing order.
// `clip`, when given, limits drawing to elements that meet it. `symbols` keeps symbols drawn
// in earlier frames.
void render(cairo_t* cr, const Placed& root, const TextEngine& text, RasterCache& symbols,
            std::optional<Rect> clip = std::nullopt);

}  // namespace Platform::UI
