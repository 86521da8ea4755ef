/*
 * Checks that the panel's texts fit, that its colours are drawn as written out here, and that the
 * pictures in docs/panel still match the code. The states come from two sources, the JSON files
 * beside those pictures and the fixture's models. They are laid out or rendered at time 1000, the
 * same moment the files are applied for, so that countdowns come out alike on each run. Text
 * checks need just a layout, while colour and picture checks render a host's view and compare
 * pixels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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

const std::filesystem::path docs = KALDRO_SOURCE_DIR "/docs/panel";

// The documented pictures' states, as kaldro-panel reads them.
std::vector<std::pair<std::string, MonitorPanelModel>> documentedStates() {
    std::vector<std::pair<std::string, MonitorPanelModel>> states;
    // The directory is read in no particular order, so each state carries its file's stem as its
    // name, which also leads to the picture of the same name.
    for (const auto& entry : std::filesystem::directory_iterator(docs)) {
        if (entry.path().extension() != ".json") continue;
        const auto state =
            KaldroPanel::decodePanelState(*Platform::FileSystem::readFile(entry.path()));
        // A file that cannot be decoded fails the test and is left out, so that the rest are still
        // checked.
        if (!state) {
            ADD_FAILURE() << entry.path() << ": " << state.error();
            continue;
        }
        MonitorPanelModel m("Mac");
        state->apply(m, 1000);
        states.emplace_back(entry.path().stem().string(), std::move(m));
    }
    return states;
}

// Names from outside (phones, the computer, the song) have one line and may be cut there;
// every other text shows whole, which is what the panel is for.
bool mayBeCut(const std::string& text, const MonitorPanelModel& m) {
    if (text.starts_with("この Mac: ")) return true;
    if (m.savePrompt() && m.savePrompt()->song == text) return true;
    // The match is on the whole string. A detail line that joins several phone names equals none
    // of them, so it still has to show in full.
    for (const auto& peer : m.link().peers) {
        if (MonitorPluginView::displayName(peer) == text) return true;
    }
    return false;
}

TEST(MonitorPanelTextFit, NoTextIsCutShortInAnyState) {
    auto states = documentedStates();
    int i = 0;
    for (auto& m : everyState()) states.emplace_back("state " + std::to_string(i++), std::move(m));
    // everyState() gives 28 models, so 30 is reached only if at least two documented states were
    // read.
    ASSERT_GE(states.size(), 30u);
    Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine engine(text);
    for (const auto& [name, m] : states) {
        SCOPED_TRACE(name);
        const auto root =
            engine.layout(MonitorPluginView::body(m, 1000, "1.2"), {S::width, S::height});
        for (const auto* t : root.texts()) {
            if (mayBeCut(t->string, m)) continue;
            EXPECT_FALSE(text.isEllipsized(t->layout)) << t->string;
            // Text can also be lost without an ellipsis, when its lines are taller than the frame.
            // One point of excess is accepted.
            EXPECT_LE(text.size(t->layout).height, t->frame.height + 1) << t->string;
        }
    }
}

TEST(MonitorPanelTextFit, TheCountdownShowsItsSeconds) {
    // The two settings give wordings of different length, and both have to fit.
    for (const bool lockAutoSend : {true, false}) {
        auto m = busy();
        auto prompt = *m.savePrompt();
        prompt.lockAutoSend = lockAutoSend;
        m.setSavePrompt(prompt);
        Platform::UI::TextEngine text;
        Platform::UI::LayoutEngine engine(text);
        const auto root =
            engine.layout(MonitorPluginView::body(m, 1000, "1.2"), {S::width, S::height});
        // The text is worked out apart from the layout and then looked up in it. With 990 + 30 -
        // 1000 it has to say 20 seconds.
        const auto line = MonitorPluginView::countdown(prompt, 1000);
        ASSERT_TRUE(line.has_value());
        const auto* drawn = root.findText(*line);
        ASSERT_NE(drawn, nullptr);
        EXPECT_FALSE(text.isEllipsized(drawn->layout)) << *line;
        EXPECT_NE(line->find("あと 20 秒"), std::string::npos) << *line;
    }
}

// The window keeps the same 14 pt margin on all four sides.
TEST(MonitorPanelTextFit, TheWindowHasEvenMargins) {
    Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine engine(text);
    const auto root =
        engine.layout(MonitorPluginView::body(busy(), 1000, "1.2"), {S::width, S::height});
    // Each edge starts at the opposite side, so that the first frame to count replaces it.
    double top = S::height, bottom = 0, left = S::width, right = 0;
    root.forEach([&](const Placed& p) {
        // Groups and anything as large as the window are skipped, since a frame that fills the
        // window would bring each margin to 0. Top and bottom are then taken from texts alone.
        if (p.kind == Placed::Kind::group || p.frame == Rect{0, 0, S::width, S::height}) return;
        left = std::min(left, p.frame.x);
        right = std::max(right, p.frame.maxX());
        if (p.kind == Placed::Kind::text) {
            top = std::min(top, p.frame.y);
            bottom = std::max(bottom, p.frame.maxY());
        }
    });
    // The header is 56 high with its two title lines centred in it.
    EXPECT_NEAR(top, 14 + (56 - (26 + 13) * 1.2 - 3) / 2, 1);
    // The expected top comes to 14 + (56 - 46.8 - 3) / 2 = 17.1, so the title starts a little
    // below the margin, while the other three sides meet 14 directly.
    EXPECT_NEAR(left, 14, 1);
    EXPECT_NEAR(S::width - right, 14, 1);
    EXPECT_NEAR(S::height - bottom, 14, 1);
}

// The largest difference of a single channel, in steps of 0 to 255. Alpha is left out.
double distance(Color a, std::uint32_t literal) {
    const auto b = Color::hex(literal);
    return std::max(
               {std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)}) *
           255;
}

Platform::UI::Point centre(const Rect& r) {
    return {r.x + r.width / 2, r.y + r.height / 2};
}

// The palette as drawn, checked against its sRGB values written out here.
TEST(MonitorPanelTextFit, ThePaletteAsDrawn) {
    struct Case {
        std::string what;
        MonitorPanelModel model;
        std::uint32_t literal;
        // Picks the point to read from the laid-out root. An empty result, for a meter or dot that
        // is not there, fails the case.
        std::function<std::optional<Platform::UI::Point>(const Placed&)> where;
    };
    const auto pixelAt = [](double x, double y) {
        return [x, y](const Placed&) -> std::optional<Platform::UI::Point> {
            return Platform::UI::Point{x, y};
        };
    };
    const auto dot = [](const Placed& root) -> std::optional<Platform::UI::Point> {
        std::optional<Platform::UI::Point> found;
        root.forEach([&](const Placed& p) {
            if (p.kind == Placed::Kind::shape && p.shape == Platform::UI::Node::ShapeKind::circle &&
                !found)
                found = centre(p.frame);
        });
        return found;
    };
    const auto segment = [](const std::string& side, std::size_t i) {
        // The side is captured by value because the function runs later, when the string made from
        // the literal at the call is gone.
        return [side, i](const Placed& root) -> std::optional<Platform::UI::Point> {
            const auto* bar = root.find("meter." + side);
            if (!bar || bar->children.size() <= i) return std::nullopt;
            return centre(bar->children[i].frame);
        };
    };
    auto loud = busy();
    // A level of 6 lights all forty segments on the left and -60 lights none on the right, so the
    // right bar shows the unlit track.
    loud.setLevelL(6);
    loud.setLevelR(-60);
    const auto advertised = Advertising{Advertising::Advertised{"Studio"}};
    std::vector<Case> cases;
    cases.push_back({"background", busy(), 0x0B1426, pixelAt(2, 2)});
    cases.push_back({"panel", busy(), 0x111C33, pixelAt(330, 240)});
    cases.push_back({"green segment", loud, 0x22C55E, segment("L", 0)});
    cases.push_back({"yellow segment", loud, 0xFACC15, segment("L", 35)});
    cases.push_back({"red segment", loud, 0xEF4444, segment("L", 39)});
    cases.push_back({"track", loud, 0x1B2742, segment("R", 0)});
    cases.push_back({"accent dot", model(listening(), advertised), 0x1E7CF5, dot});
    cases.push_back({"cyan dot", busy(), 0x22D3EE, dot});
    cases.push_back(
        {"yellow dot", model(listening(), advertised, {awaiting("B", "123456")}), 0xFACC15, dot});
    cases.push_back({"red dot", model(listening(), {Advertising::Failed{-1}}), 0xEF4444, dot});
    cases.push_back({"muted dot", model(listening(), advertised, {}, true), 0x9AA7BD, dot});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Platform::UI::RunLoop loop([] { return 0.0; });
        auto m = std::make_shared<MonitorPanelModel>(c.model);
        MonitorPluginHost host(m, loop, [] { return 1000.0; });
        const auto image = Platform::UI::Image::of(host.view(), Color::hex(0x000000));
        const auto at = c.where(host.view().layout());
        ASSERT_TRUE(at.has_value());
        // The limit lets one step of rounding pass and fails two.
        EXPECT_LT(
            distance(image.pixel(static_cast<int>(at->x), static_cast<int>(at->y)), c.literal),
            1.5);
    }
}

// The pictures in docs/panel are what kaldro-panel draws from their state files today; when
// the panel changes, scripts/panel-pictures draws them again.
TEST(MonitorPanelTextFit, TheDocumentedPicturesAreCurrent) {
    int compared = 0;
    for (const auto& [name, state] : documentedStates()) {
        SCOPED_TRACE(name);
        Platform::UI::RunLoop loop([] { return 0.0; });
        auto m = std::make_shared<MonitorPanelModel>(state);
        MonitorPluginHost host(m, loop, [] { return 1000.0; });
        const auto drawn = Platform::UI::Image::of(host.view(), S::background);
        const auto stored = Platform::UI::Image::readPNG(docs / (name + ".png"));
        // The sizes are compared first, because the loops below use the drawn size to read both
        // pictures.
        ASSERT_EQ(stored.width(), drawn.width());
        ASSERT_EQ(stored.height(), drawn.height());
        int differing = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                const auto a = drawn.pixel(x, y), b = stored.pixel(x, y);
                // The comparison is evaluated before the assignment, so a pixel that is off by
                // more than 2 of 255 steps in some channel adds one to the count.
                differing += std::max({std::abs(a.red - b.red), std::abs(a.green - b.green),
                                       std::abs(a.blue - b.blue)}) *
                                 255 >
                             2;
            }
        }
        EXPECT_EQ(differing, 0) << "run scripts/panel-pictures";
        ++compared;
    }
    // Without this an empty directory would compare nothing and pass.
    EXPECT_GE(compared, 9);
}

}  // namespace
}  // namespace KALDROMonitorAU
