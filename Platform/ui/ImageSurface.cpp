/*
 * Draws a hosted view into a cairo image surface in memory, and reads such surfaces from PNG
 * files, writes them and samples their pixels. Each image owns its surface and destroys it once;
 * moving hands the surface over.
 */
#include "Platform/ui/ImageSurface.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace Platform::UI {

Image Image::of(HostingView& view, Color background) {
    const auto size = view.size();
    // Fractions round up so that the last partial pixel has room: 100.5 points make 101 pixels.
    auto* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(size.width)),
                                   static_cast<int>(std::ceil(size.height)));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, background.red, background.green, background.blue, background.alpha);
    cairo_paint(cr);
    view.draw(cr);
    cairo_destroy(cr);
    // `pixel` reads the memory directly, so pending drawing must reach it first.
    cairo_surface_flush(surface);
    return Image(surface);
}

Image Image::readPNG(const std::filesystem::path& file) {
    // On failure cairo returns a surface in an error state, not null; `width` and `height` then
    // answer 0.
    return Image(cairo_image_surface_create_from_png(file.c_str()));
}

Image::Image(Image&& other) noexcept : surface_(std::exchange(other.surface_, nullptr)) {}

Image& Image::operator=(Image&& other) noexcept {
    // The old surface goes to `other`, whose destructor frees it.
    std::swap(surface_, other.surface_);
    return *this;
}

Image::~Image() {
    if (surface_) cairo_surface_destroy(surface_);
}

int Image::width() const {
    return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS
               ? cairo_image_surface_get_width(surface_)
               : 0;
}

int Image::height() const {
    return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS
               ? cairo_image_surface_get_height(surface_)
               : 0;
}

Color Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return Color::clear();
    // Rows are a stride apart, which may be more than width × 4 bytes.
    const auto* row = cairo_image_surface_get_data(surface_) +
                      static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_);
    std::uint32_t argb;
    std::memcpy(&argb, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
    const double alpha = static_cast<double>(argb >> 24) / 255.0;
    // Returns before the division by alpha below. Otherwise a stored red of 64 with alpha 128
    // gives 64 / 128 = 0.5.
    if (alpha == 0) return Color::clear();
    // Stored premultiplied: undo it.
    return {static_cast<double>((argb >> 16) & 0xFF) / 255.0 / alpha,
            static_cast<double>((argb >> 8) & 0xFF) / 255.0 / alpha,
            static_cast<double>(argb & 0xFF) / 255.0 / alpha, alpha};
}

bool Image::writePNG(const std::filesystem::path& file) const {
    return cairo_surface_write_to_png(surface_, file.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace Platform::UI
