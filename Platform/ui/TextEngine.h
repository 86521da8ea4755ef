#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/ui/Color.h"
#include "Platform/ui/Geometry.h"
#include "Platform/ui/View.h"

using PangoContext = struct _PangoContext;
using PangoLayout = struct _PangoLayout;
using PangoFontMap = struct _PangoFontMap;
using cairo_t = struct _cairo;
using cairo_surface_t = struct _cairo_surface;

namespace Platform::UI {

// Lays out and draws text with Pango on Cairo, at 72 dots per inch so that a point is a pixel.
// Fonts: Noto Sans CJK JP, and its monospaced sibling for the monospaced design. Layouts are
// cached by text, font, line limit and width, so a panel redrawn 30 times a second shapes each
// text once. Main thread only.
class TextEngine {
  public:
    static constexpr const char* family = "Noto Sans CJK JP";
    static constexpr const char* monospacedFamily = "Noto Sans Mono CJK JP";
    static constexpr double lineHeight = 1.2;  // times the font size

    TextEngine();
    ~TextEngine();
    TextEngine(const TextEngine&) = delete;
    TextEngine& operator=(const TextEngine&) = delete;

    // The layout of `text` wrapped (or, with one line, cut short with "…") at `width`; absent
    // width: one unwrapped paragraph. Owned by the engine; valid until `clear` or `trim`.
    PangoLayout* layout(const std::string& text, const Font& font, std::optional<int> lineLimit,
                        TextAlignment alignment, std::optional<double> width);
    Size size(PangoLayout* layout) const;
    // Characters the fonts had no glyph for (drawn as boxes).
    int unknownGlyphs(PangoLayout* layout) const;
    // Whether the layout had to cut its text short with "…".
    bool isEllipsized(PangoLayout* layout) const;
    void draw(cairo_t* cr, PangoLayout* layout, Point origin, Color color) const;
    void clear();
    // Forgets the cache once it has grown large. Between layout passes only: the layouts a
    // laid-out tree points to go with it.
    void trim();

  private:
    struct Key {
        std::string text;
        Font font;
        int lineLimit;  // 0: none
        TextAlignment alignment;
        double width;  // −1: none
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    // A layout's glyphs drawn once into an alpha mask, at the fraction of a pixel it was last
    // drawn at; later frames composite the mask instead of drawing every glyph again.
    struct Raster {
        double fractionX = 0, fractionY = 0;
        int left = 0, top = 0;  // of the mask, from the layout's origin rounded down
        cairo_surface_t* mask = nullptr;
    };
    const Raster& raster(PangoLayout* layout, double fractionX, double fractionY) const;

    PangoFontMap* fontMap_;
    PangoContext* context_;
    std::unordered_map<Key, PangoLayout*, KeyHash> cache_;
    mutable std::unordered_map<PangoLayout*, Raster> rasters_;
};

}  // namespace Platform::UI
