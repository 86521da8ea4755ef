/*
 * Keeps one ARGB image per drawing key and sub-pixel offset. When copiesExactly() turns the target
 * down, draw() runs the callback straight on it; otherwise a miss renders the callback into a new
 * image, and hit or miss ends in painting the stored one. The map holds surfaces as raw pointers,
 * so whatever drops entries has to destroy their surfaces first.
 */
#include "Platform/ui/RasterCache.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace Platform::UI {

RasterCache::~RasterCache() {
    for (auto& [key, raster] : rasters_) cairo_surface_destroy(raster.image);
}

bool RasterCache::copiesExactly(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    return cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_IMAGE && m.xx == 1 &&
           m.yy == 1 && m.xy == 0 && m.yx == 0 && m.x0 == std::floor(m.x0) &&
           m.y0 == std::floor(m.y0);
}

void RasterCache::draw(cairo_t* cr, const std::string& key, Rect bounds,
                       const std::function<void(cairo_t*)>& draw) {
    if (!copiesExactly(cr)) return draw(cr);
    const double left = std::floor(bounds.x), top = std::floor(bounds.y);
    // The same drawing a fraction of a pixel further along has other pixels.
    char fraction[48];
    std::snprintf(fraction, sizeof fraction, "@%.4f,%.4f", bounds.x - left, bounds.y - top);
    const std::string fullKey = key + fraction;
    auto found = rasters_.find(fullKey);
    if (found == rasters_.end()) {
        if (rasters_.size() > 1024) {  // drawings that keep changing must not pile up
            for (auto& [k, raster] : rasters_) cairo_surface_destroy(raster.image);
            rasters_.clear();
        }
        // Rounded outward to whole pixels: x 10.25 with width 5.5 spans 10 to 16, six columns.
        const int width = static_cast<int>(std::ceil(bounds.maxX()) - left);
        const int height = static_cast<int>(std::ceil(bounds.maxY()) - top);
        Raster raster;
        raster.image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width),
                                                  std::max(1, height));
        cairo_t* rcr = cairo_create(raster.image);
        cairo_translate(rcr, -left, -top);
        draw(rcr);
        cairo_destroy(rcr);
        // Kept relative to the bounds so the image fits other places: −0.25 for x 10.25 lands on
        // 10 here, and on 30 when x is 30.25.
        raster.left = left - bounds.x;
        raster.top = top - bounds.y;
        found = rasters_.emplace(fullKey, raster).first;
    }
    cairo_save(cr);
    cairo_set_source_surface(cr, found->second.image, bounds.x + found->second.left,
                             bounds.y + found->second.top);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace Platform::UI
