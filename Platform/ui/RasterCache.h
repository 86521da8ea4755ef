#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "Platform/ui/Geometry.h"

using cairo_t = struct _cairo;
using cairo_surface_t = struct _cairo_surface;

namespace Platform::UI {

// Small drawings that are costly to draw and repeat from frame to frame (symbols), drawn once
// into an image and then copied. Only onto image surfaces at whole-pixel offsets, where a copy
// gives the same pixels; elsewhere it draws directly. Main thread only.
class RasterCache {
  public:
    RasterCache() = default;
    ~RasterCache();
    RasterCache(const RasterCache&) = delete;
    RasterCache& operator=(const RasterCache&) = delete;

    // Draws what `draw` draws inside `bounds` (user space); `key` names the drawing, bounds'
    // size included, so that equal keys draw equal pixels.
    void draw(cairo_t* cr, const std::string& key, Rect bounds,
              const std::function<void(cairo_t*)>& draw);
    static bool copiesExactly(cairo_t* cr);

  private:
    struct Raster {
        double left = 0, top = 0;  // of the image, from the bounds' origin
        cairo_surface_t* image = nullptr;
    };
    std::unordered_map<std::string, Raster> rasters_;
};

}  // namespace Platform::UI
