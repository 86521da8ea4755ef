// The renderer's shortcuts (shapes cut into boxes and corners, runs of shapes filled as one,
// symbols and texts copied from earlier frames) must draw what plain drawing draws.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "Platform/ui/Layout.h"
#include "Platform/ui/RasterCache.h"
#include "Platform/ui/Renderer.h"
#include "Platform/ui/Symbols.h"
#include "Platform/ui/TextEngine.h"

namespace Platform::UI {
namespace {

constexpr int width = 120, height = 80;

struct Picture {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    ~Picture() { cairo_surface_destroy(surface); }
    std::uint32_t at(int x, int y) const {
        const auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
    }
};

// The largest difference of any channel of any pixel.
int difference(const Picture& a, const Picture& b) {
    cairo_surface_flush(a.surface);
    cairo_surface_flush(b.surface);
    int most = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int shift = 0; shift < 32; shift += 8) {
                const int p = static_cast<int>((a.at(x, y) >> shift) & 0xFF);
                const int q = static_cast<int>((b.at(x, y) >> shift) & 0xFF);
                most = std::max(most, std::abs(p - q));
            }
        }
    }
    return most;
}

Placed shape(Rect frame, double radius, std::optional<Color> fill, std::optional<Color> stroke,
             double lineWidth = 1) {
    Placed p;
    p.kind = Placed::Kind::shape;
    p.shape = radius > 0 ? Node::ShapeKind::roundedRectangle : Node::ShapeKind::rectangle;
    p.frame = frame;
    p.cornerRadius = radius;
    p.fill = fill;
    p.stroke = stroke;
    p.lineWidth = lineWidth;
    return p;
}

// The same shape as one antialiased path, the stroke inside the edge.
void plain(cairo_t* cr, const Placed& p) {
    const auto path = [&](double inset) {
        cairo_new_path(cr);
        Symbols::roundedBox(cr, p.frame.x + inset, p.frame.y + inset, p.frame.width - 2 * inset,
                            p.frame.height - 2 * inset, std::max(0.0, p.cornerRadius - inset));
    };
    if (p.fill) {
        path(0);
        cairo_set_source_rgba(cr, p.fill->red, p.fill->green, p.fill->blue, p.fill->alpha);
        cairo_fill(cr);
    }
    if (p.stroke) {
        path(p.lineWidth / 2);
        cairo_set_source_rgba(cr, p.stroke->red, p.stroke->green, p.stroke->blue, p.stroke->alpha);
        cairo_set_line_width(cr, p.lineWidth);
        cairo_stroke(cr);
    }
}

TEST(Renderer, ShapesOnWholePixelsDrawAsOnePathWould) {
    const Color fill = Color::hex(0x111C33), line = Color::hex(0x23314F);
    const Color glass = Color::hex(0xEF4444).opacity(0.5);
    struct Case {
        const char* what;
        Placed shape;
    } cases[] = {
        {"card: fill and outline", shape({10, 10, 100, 60}, 8, fill, line)},
        {"square box", shape({10, 10, 100, 60}, 0, fill, line)},
        {"wide outline", shape({10, 10, 100, 60}, 6, std::nullopt, line, 2)},
        {"outline wider than the corner", shape({10, 10, 100, 60}, 1, std::nullopt, line, 3)},
        {"see-through fill", shape({10, 10, 100, 60}, 10, glass, std::nullopt)},
        {"radius held to half the height", shape({10, 10, 100, 6}, 8, fill, std::nullopt)},
        {"off the pixel grid", shape({10.5, 10.25, 99.5, 59.5}, 8, fill, line)},
    };
    TextEngine text;
    RasterCache symbols;
    for (const auto& c : cases) {
        Picture drawn, expected;
        Placed root;
        root.frame = {0, 0, width, height};
        root.children.push_back(c.shape);
        cairo_t* cr = cairo_create(drawn.surface);
        render(cr, root, text, symbols);
        cairo_destroy(cr);
        cr = cairo_create(expected.surface);
        plain(cr, c.shape);
        cairo_destroy(cr);
        // Cairo's stroker bends wide outlines' corners a shade differently from the exact ring;
        // a piece out of place or a seam would differ by far more.
        EXPECT_LE(difference(drawn, expected), 16) << c.what;
    }
}

TEST(Renderer, ARunOfShapesInOneColourDrawsAsEachWould) {
    const Color green = Color::hex(0x22C55E), track = Color::hex(0x1B2742);
    Placed bar;
    bar.frame = {0, 0, width, height};
    for (int i = 0; i < 12; ++i) {
        const double x = 4 + i * 9.5;  // every other one off the pixel grid
        bar.children.push_back(shape({x, 20, 7, 30}, 1, i < 8 ? green : track, std::nullopt));
    }
    Picture drawn, expected;
    TextEngine text;
    RasterCache symbols;
    cairo_t* cr = cairo_create(drawn.surface);
    render(cr, bar, text, symbols);
    cairo_destroy(cr);
    cr = cairo_create(expected.surface);
    for (const auto& segment : bar.children) plain(cr, segment);
    cairo_destroy(cr);
    EXPECT_LE(difference(drawn, expected), 2);
}

// Symbols and texts drawn on an image come from rasters kept between frames; on any other
// surface they are drawn afresh. Both must give the same pixels, frame after frame.
TEST(Renderer, CopiedSymbolsAndTextsMatchFreshDrawing) {
    TextEngine text;
    Placed root;
    root.frame = {0, 0, width, height};
    struct Drawn {
        const char* name;
        double x, y;
    };
    for (const auto& [name, x, y] : {Drawn{"wifi", 4, 4}, Drawn{"checkmark.circle.fill", 30, 4},
                                     Drawn{"dot.radiowaves.left.and.right", 56.5, 4.25}}) {
        Placed s;
        s.kind = Placed::Kind::symbol;
        s.symbolName = name;
        s.symbolSize = 20;
        s.frame = {x, y, 22, 22};
        s.color = Color::hex(0x22D3EE);
        root.children.push_back(s);
    }
    Placed label;
    label.kind = Placed::Kind::text;
    label.string = "接続中 48 kHz";
    label.font = {13, Weight::semibold};
    label.layout = text.layout(label.string, label.font, 1, TextAlignment::leading, std::nullopt);
    label.frame = {4.5, 40.5, text.size(label.layout).width, text.size(label.layout).height};
    label.color = Color::white();
    root.children.push_back(label);

    RasterCache symbols;
    Picture first, second, fresh;
    for (auto* picture : {&first, &second}) {
        cairo_t* cr = cairo_create(picture->surface);
        ASSERT_TRUE(RasterCache::copiesExactly(cr));
        render(cr, root, text, symbols);
        cairo_destroy(cr);
    }
    // Through a recording surface nothing is copied; replayed onto an image it is the plain
    // drawing.
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cairo_t* cr = cairo_create(recording);
    EXPECT_FALSE(RasterCache::copiesExactly(cr));
    RasterCache unused;
    render(cr, root, text, unused);
    cairo_destroy(cr);
    cr = cairo_create(fresh.surface);
    cairo_set_source_surface(cr, recording, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(recording);

    EXPECT_EQ(difference(first, second), 0);
    EXPECT_LE(difference(first, fresh), 2);
}

}  // namespace
}  // namespace Platform::UI
