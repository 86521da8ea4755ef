#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ui/Color.h"
#include "Platform/ui/HostingView.h"

using cairo_surface_t = struct _cairo_surface;

namespace Platform::UI {

// An offscreen picture of a hosted view (32-bit ARGB), for PNG files and pixel checks.
class Image {
  public:
    // Draws `view` at its size, on `background`.
    static Image of(HostingView& view, Color background);
    // Reads a PNG; an empty image if it cannot.
    static Image readPNG(const std::filesystem::path& file);
    Image(const Image&) = delete;
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();

    int width() const;
    int height() const;
    Color pixel(int x, int y) const;  // opaque sRGB; (0, 0, 0, 0) outside
    bool writePNG(const std::filesystem::path& file) const;
    cairo_surface_t* surface() const { return surface_; }

  private:
    explicit Image(cairo_surface_t* surface) : surface_(surface) {}
    cairo_surface_t* surface_ = nullptr;
};

}  // namespace Platform::UI
