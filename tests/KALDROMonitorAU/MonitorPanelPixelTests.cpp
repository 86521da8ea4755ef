/*
 * Lays out and draws the monitor panel in memory and checks frames and pixels. The layout tests
 * run the view body through a layout engine and pick out the placed shapes by corner radius, 8 for
 * the panels and 10 for the icon, so a changed radius empties those lists. The pixel tests use a
 * plug-in host with fixed clocks instead, render its view to an image and read colours at places
 * found in that view's layout. The last one compares a patched drawing with one built anew.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "PanelModelFixture.h"
#include "PanelState.h"
#include "Platform/foundation/FileSystem.h"
#include "Platform/ui/ImageSurface.h"

namespace KALDROMonitorAU {
namespace {

using namespace PanelFixture;
namespace S = PanelStyle;
using Platform::UI::Color;
using Platform::UI::Placed;
using Platform::UI::Rect;

// Channels run from 0 to 1, so the limit of 1.5/255 lets one 8-bit rounding step through and
// rejects two. Alpha is not compared.
bool near(Color a, Color b) {
    const double d = 1.5 / 255;
    return std::abs(a.red - b.red) < d && std::abs(a.green - b.green) < d &&
           std::abs(a.blue - b.blue) < d;
}

TEST(MonitorPanelLayout, TheWindowRowsAndPanelsHaveTheirSizes) {
    Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine engine(text);
    const auto root =
        engine.layout(MonitorPluginView::body(busy(), 1000, "1.2"), {S::width, S::height});
    std::vector<Rect> panels, icons;
    std::optional<Rect> background;
    // Shapes are collected in the order of the tree, and the indices below rely on it: 0 to 2 are
    // the upper row, 3 to 5 the lower.
    root.forEach([&](const Placed& p) {
        if (p.kind != Placed::Kind::shape) return;
        if (p.cornerRadius == 8) panels.push_back(p.frame);
        if (p.cornerRadius == 10) icons.push_back(p.frame);
        if (p.fill == S::background) background = p.frame;
    });
    ASSERT_TRUE(background.has_value());
    EXPECT_EQ(*background, (Rect{0, 0, 780, 470}));
    ASSERT_EQ(panels.size(), 6u);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].width, 48);
    EXPECT_EQ(icons[0].height, 48);
    // Header 56 high (the icon centred in it), then two rows 10 apart that share what the
    // header and the footer leave inside the 14 pt margins: at least 150 each.
    EXPECT_NEAR(panels[0].y - 10 - 56 + 4, icons[0].y, 0.01);
    const double footer = 12;  // one line of 10 pt
    // With the numbers put in, (470 - 28 - 56 - 12 - 30) / 2 gives 172 for each row.
    const double row = (470 - 28 - 56 - footer - 3 * 10) / 2;
    EXPECT_GE(row, 150);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(panels[i].height, row, 0.01);
        EXPECT_NEAR(panels[i + 3].height, row, 0.01);
        EXPECT_NEAR(panels[i + 3].y - panels[i].y, row + 10, 0.01);
    }
    // The connection panel is 200 wide, so that its detail keeps to four lines.
    EXPECT_NEAR(panels[0].width, 200, 0.01);
    EXPECT_NEAR(panels[2].width, 190, 0.01);
    EXPECT_NEAR(panels[4].width, 190, 0.01);
    EXPECT_NEAR(panels[5].width, 190, 0.01);
    EXPECT_NEAR(panels[0].x, 14, 0.01);
    EXPECT_NEAR(panels[2].maxX(), 766, 0.01);
    EXPECT_NEAR(panels[1].width, 780 - 28 - 200 - 190 - 20, 0.01);
}

TEST(MonitorPanelLayout, NoTextLeavesItsPanelOrTheWindow) {
    Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine engine(text);
    const Rect window{0, 0, 780, 470};
    int state = 0;
    for (const auto& m : everyState()) {
        SCOPED_TRACE(state++);
        const auto root =
            engine.layout(MonitorPluginView::body(m, 1000, "1.2"), {S::width, S::height});
        std::vector<Rect> panels;
        root.forEach([&](const Placed& p) {
            if (p.kind == Placed::Kind::shape && p.cornerRadius == 8) panels.push_back(p.frame);
        });
        for (const auto* t : root.texts()) {
            EXPECT_TRUE(window.encloses(t->frame)) << t->string;
            EXPECT_EQ(text.unknownGlyphs(t->layout), 0) << t->string;
            // The centre decides which panel a text belongs to. A text pushed so far that its
            // centre lies outside the panels falls to the second check, where touching a panel
            // fails, so that kind of overflow is caught too.
            const Platform::UI::Point centre{t->frame.x + t->frame.width / 2,
                                             t->frame.y + t->frame.height / 2};
            for (const auto& panel : panels) {
                if (panel.contains(centre)) {
                    EXPECT_TRUE(panel.encloses(t->frame, 0.5)) << t->string;
                }
            }
            // Texts outside the panels (header, footer) do not reach into them.
            bool inside = false;
            for (const auto& panel : panels) inside = inside || panel.contains(centre);
            if (!inside) {
                for (const auto& panel : panels) {
                    EXPECT_FALSE(panel.intersects(t->frame)) << t->string;
                }
            }
        }
    }
}

TEST(MonitorPanelPixels, TheBackgroundTheRedSegmentAndJapaneseGlyphs) {
    // Both clocks stand still. At 1000 the prompt of busy(), pending since 990 with a grace of 30,
    // has 20 seconds left on each run.
    Platform::UI::RunLoop loop([] { return 0.0; });
    auto m = std::make_shared<MonitorPanelModel>(busy());
    MonitorPluginHost host(m, loop, [] { return 1000.0; });
    const auto image = Platform::UI::Image::of(host.view(), S::background);
    ASSERT_EQ(image.width(), 780);
    ASSERT_EQ(image.height(), 470);
    EXPECT_TRUE(near(image.pixel(0, 0), S::background));
    EXPECT_TRUE(near(image.pixel(779, 469), S::background));
    std::optional<Rect> red;
    host.view().layout().forEach([&](const Placed& p) {
        // Keeps the first red shape found. The left level of 0.5 lights all forty segments, the
        // red ones among them.
        if (p.kind == Placed::Kind::shape && p.fill == S::red && !red) red = p.frame;
    });
    ASSERT_TRUE(red.has_value()) << "a level above 0 dB lights the red segments";
    EXPECT_TRUE(near(image.pixel(static_cast<int>(red->x + red->width / 2),
                                 static_cast<int>(red->y + red->height / 2)),
                     S::red));
    const auto* title = host.view().layout().findText("接続状況");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(host.view().textEngine().unknownGlyphs(title->layout), 0);
    int inked = 0;
    for (int y = static_cast<int>(title->frame.y); y < static_cast<int>(title->frame.maxY()); ++y) {
        for (int x = static_cast<int>(title->frame.x); x < static_cast<int>(title->frame.maxX());
             ++x) {
            // Counts pixels in the title's frame that differ from the panel's colour, since known
            // glyphs alone do not show that anything was painted.
            inked += !near(image.pixel(x, y), S::panel);
        }
    }
    EXPECT_GT(inked, 60) << "the glyphs cover pixels";
}

}  // namespace
}  // namespace KALDROMonitorAU

namespace KALDROMonitorAU {
namespace {

// The 30 Hz levels tick relights the meters in place; what it draws must be what a fresh
// layout of the same state draws.
TEST(MonitorPanelPixels, ALevelsTickDrawsWhatAFreshLayoutDraws) {
    Platform::UI::RunLoop loop([] { return 0.0; });
    auto m = std::make_shared<MonitorPanelModel>(busy());
    MonitorPluginHost host(m, loop, [] { return 1000.0; });
    (void)Platform::UI::Image::of(host.view(), S::background);  // laid out once
    // The second pair differs between the sides, so bars with their channels swapped would not
    // match. It also patches what the first pass left behind, which lets an error carried over
    // show up.
    for (const auto& [left, right] : {std::pair{0.0f, 0.0f}, std::pair{0.05f, 0.9f}}) {
        m->updateLevels(left, right, 1.0);  // a second's fall: the meters change
        // The tick has to leave damage without asking for a new layout. If it caused a rebuild,
        // the comparison below would set two fresh layouts against each other and prove nothing
        // about the patch.
        EXPECT_FALSE(host.view().needsDisplay()) << "no rebuild for levels";
        ASSERT_TRUE(host.view().damage().has_value());
        const auto patched = Platform::UI::Image::of(host.view(), S::background);
        // Built on the same model after the tick, so it lays out the new levels from nothing.
        MonitorPluginHost fresh(m, loop, [] { return 1000.0; });
        const auto expected = Platform::UI::Image::of(fresh.view(), S::background);
        int differing = 0;
        for (int y = 0; y < 470; ++y) {
            for (int x = 0; x < 780; ++x)
                differing += !near(patched.pixel(x, y), expected.pixel(x, y));
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace KALDROMonitorAU
