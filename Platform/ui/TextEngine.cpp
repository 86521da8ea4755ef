/*
 * Turns text into Pango layouts, measures them and paints them. A caller gets a layout from
 * `layout`, passes that pointer to `size` to place it and then to `draw`, which paints through a
 * stored alpha mask where it can and through Pango otherwise. One map owns the layouts and a
 * second, keyed by layout pointer, owns the masks; both are emptied together, and every pointer
 * handed out dies with them.
 */
#include "Platform/ui/TextEngine.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace Platform::UI {

namespace {

PangoWeight pangoWeight(Weight weight) {
    switch (weight) {
        case Weight::light:
            return PANGO_WEIGHT_LIGHT;
        case Weight::regular:
            return PANGO_WEIGHT_NORMAL;
        case Weight::medium:
            return PANGO_WEIGHT_MEDIUM;
        case Weight::semibold:
            return PANGO_WEIGHT_SEMIBOLD;
        case Weight::bold:
            return PANGO_WEIGHT_BOLD;
    }
    // Reached only by a value outside the enumeration.
    return PANGO_WEIGHT_NORMAL;
}

// Rounds to the nearest of Pango's 1024 units per point: 13 × 1.2 = 15.6 points becomes 15974.
int pangoUnits(double points) {
    return static_cast<int>(std::lround(points * PANGO_SCALE));
}

}  // namespace

// Mixes in each field that equality compares. A field added to `Key` joins the comparison by
// itself but not this hash; leaving it out here costs only extra collisions, not wrong matches.
std::size_t TextEngine::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::string>()(k.text);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<double>()(k.font.size));
    // Weight and design share one number: there are fewer than four designs, so no two pairs meet.
    mix(static_cast<std::size_t>(k.font.weight) * 4 + static_cast<std::size_t>(k.font.design));
    mix(std::hash<double>()(k.font.tracking));
    mix(k.font.tabularDigits ? 1 : 0);
    mix(static_cast<std::size_t>(k.lineLimit));
    mix(static_cast<std::size_t>(k.alignment));
    mix(std::hash<double>()(k.width));
    return h;
}

// The context is created from the font map, so `fontMap_` must stay declared before `context_` in
// the class.
TextEngine::TextEngine()
    : fontMap_(pango_cairo_font_map_new()), context_(pango_font_map_create_context(fontMap_)) {
    pango_cairo_context_set_resolution(context_, 72);
    // Glyph positions independent of the device, so that measuring and drawing agree.
    pango_context_set_round_glyph_positions(context_, FALSE);
}

TextEngine::~TextEngine() {
    clear();
    g_object_unref(context_);
    g_object_unref(fontMap_);
}

// Drops everything at once rather than the oldest entries, so the next pass shapes each text it
// needs again.
void TextEngine::trim() {
    if (cache_.size() > 4096) clear();  // texts that keep changing (counters) must not pile up
}

// Masks must go along with their layouts: a new layout can be given the address of a freed one and
// would then find the old text's mask.
void TextEngine::clear() {
    for (auto& [layout, raster] : rasters_) cairo_surface_destroy(raster.mask);
    rasters_.clear();
    for (auto& [key, layout] : cache_) g_object_unref(layout);
    cache_.clear();
}

PangoLayout* TextEngine::layout(const std::string& text, const Font& font,
                                std::optional<int> lineLimit, TextAlignment alignment,
                                std::optional<double> width) {
    // −1: unwrapped. Widths are kept to 1/64 point, rounded up: a text placed at the width it
    // measured must break its lines where it measured them.
    double wrapAt = -1;
    // A width of 100.01 becomes 6401 / 64 = 100.015625. The small subtraction keeps a width
    // already on the grid, but a rounding error above it, from moving up a step. Negative widths
    // become 0, so they can't be mistaken for −1, and very large ones count as no width.
    if (width && *width < Proposal::unlimited / 2)
        wrapAt = std::max(0.0, std::ceil(*width * 64 - 1e-6) / 64);
    Key key{text, font, lineLimit.value_or(0), alignment, wrapAt};
    if (const auto found = cache_.find(key); found != cache_.end()) return found->second;

    // The reference made here passes to the cache below and is released in `clear`; callers must
    // not unref it.
    PangoLayout* made = pango_layout_new(context_);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(
        description, font.design == FontDesign::monospaced ? monospacedFamily : family);
    pango_font_description_set_weight(description, pangoWeight(font.weight));
    // An absolute size is in device units, so the context's resolution doesn't scale it.
    pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
    pango_layout_set_font_description(made, description);
    // The layout keeps its own copy, so this one is freed; likewise it takes its own reference to
    // the attribute list further down.
    pango_font_description_free(description);

    PangoAttrList* attributes = pango_attr_list_new();
    if (font.tracking != 0)
        pango_attr_list_insert(attributes,
                               pango_attr_letter_spacing_new(pangoUnits(font.tracking)));
    if (font.tabularDigits)
        pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum 1"));
    // Lines 1.2 times the size apart, as a system font sets them; the CJK font's own metrics
    // would make every line half as tall again.
    pango_attr_list_insert(attributes,
                           pango_attr_line_height_new_absolute(pangoUnits(font.size * lineHeight)));
    pango_layout_set_attributes(made, attributes);
    pango_attr_list_unref(attributes);

    pango_layout_set_text(made, text.c_str(), static_cast<int>(text.size()));
    pango_layout_set_alignment(made, alignment == TextAlignment::center     ? PANGO_ALIGN_CENTER
                                     : alignment == TextAlignment::trailing ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
    if (wrapAt >= 0) {
        // Ellipsizing needs a width to cut at, so the line limit is applied only inside this
        // branch. Wrapping breaks between words, and within a word only when it doesn't fit on a
        // line.
        pango_layout_set_width(made, pangoUnits(wrapAt));
        pango_layout_set_wrap(made, PANGO_WRAP_WORD_CHAR);
        if (lineLimit) {
            pango_layout_set_ellipsize(made, PANGO_ELLIPSIZE_END);
            // Pango counts these lines per paragraph: a limit of 2 passes −2, and a text with a
            // line break in it can still show more than two lines.
            pango_layout_set_height(made, -*lineLimit);  // negative: a number of lines
        }
    }
    cache_.emplace(std::move(key), made);
    return made;
}

// Uses the logical extents, not the ink, so line height and spaces count and the result doesn't
// depend on which letters the text has.
Size TextEngine::size(PangoLayout* layout) const {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

int TextEngine::unknownGlyphs(PangoLayout* layout) const {
    return pango_layout_get_unknown_glyphs_count(layout);
}

bool TextEngine::isEllipsized(PangoLayout* layout) const {
    return pango_layout_is_ellipsized(layout) != FALSE;
}

// Keeps one mask per layout and redraws it when the fraction changes at all. The reference
// returned stays good, but the next call for the same layout at another fraction replaces the mask
// in it.
const TextEngine::Raster& TextEngine::raster(PangoLayout* layout, double fractionX,
                                             double fractionY) const {
    auto& raster = rasters_[layout];
    if (raster.mask && raster.fractionX == fractionX && raster.fractionY == fractionY)
        return raster;
    if (raster.mask) cairo_surface_destroy(raster.mask);
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    // A pixel of margin for antialiasing and the fraction the origin is moved by.
    raster.left = ink.x - 1;
    raster.top = ink.y - 1;
    raster.fractionX = fractionX;
    raster.fractionY = fractionY;
    raster.mask = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(1, ink.width + 3),
                                             std::max(1, ink.height + 3));
    cairo_t* cr = cairo_create(raster.mask);
    // Puts the layout's origin inside the mask. With ink from x = 2 and a fraction of 0.25, `left`
    // is 1, the origin lands at −0.75 and the ink starts at 1.25, within the margin.
    cairo_move_to(cr, fractionX - raster.left, fractionY - raster.top);
    // Only coverage is kept in the mask; the colour is applied in `draw`, so one mask serves every
    // colour.
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
    return raster;
}

void TextEngine::draw(cairo_t* cr, PangoLayout* layout, Point origin, Color color) const {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double x = origin.x + m.x0, y = origin.y + m.y0;
    // A mask fits only where one unit is one pixel and the shift is whole; under scaling or
    // rotation it would be resampled and blur. Other cases, and targets that aren't images, go
    // through Pango.
    const bool wholePixels = m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 &&
                             m.x0 == std::floor(m.x0) && m.y0 == std::floor(m.y0);
    if (!wholePixels || cairo_surface_get_type(cairo_get_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE) {
        cairo_move_to(cr, origin.x, origin.y);
        pango_cairo_show_layout(cr, layout);
        return;
    }
    // Rounding down keeps the fraction from 0 up to 1 for negative positions too. An origin of
    // 10.25 under a shift of 100 gives x = 110.25, so left 110 and fraction 0.25; with a mask
    // `left` of 1 it is placed at 110 − 100 + 1 = 11, a whole pixel.
    const double left = std::floor(x), top = std::floor(y);
    const auto& r = raster(layout, x - left, y - top);
    cairo_mask_surface(cr, r.mask, left - m.x0 + r.left, top - m.y0 + r.top);
}

}  // namespace Platform::UI
