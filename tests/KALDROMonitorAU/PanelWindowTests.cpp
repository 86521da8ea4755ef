#include <gtest/gtest.h>

#include <cmath>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "PanelModelFixture.h"
#include "Platform/ui/ImageSurface.h"
#include "Platform/ui/X11Window.h"
// Xlib last: its macros (Status, True, None) would clash with names above.
#include <X11/Xutil.h>
#include "XvfbServer.h"

namespace KALDROMonitorAU {
namespace {

// An X error fails the test that caused it instead of ending the process, as Xlib's own
// handler would.
int xErrors = 0;
int countXError(Display*, XErrorEvent*) {
    ++xErrors;
    return 0;
}

using namespace PanelFixture;
namespace S = PanelStyle;

// The panel in a real X11 window on a private X server: it draws what the offscreen picture
// shows, and a click on "一致" answers the pairing.
TEST(PanelWindow, ShowsThePanelAndAClickOnMatchConfirms) {
    TestSupport::XvfbServer server;
    ASSERT_FALSE(server.error()) << *server.error();

    const auto ren = awaiting("Ren の iPhone", "482913");
    auto model = std::make_shared<MonitorPanelModel>(
        PanelFixture::model(listening(), {Advertising::Advertised{"Studio"}}, {ren}));
    std::vector<std::pair<Platform::UUID, bool>> answers;
    model->onConfirm = [&](const Platform::UUID& id, bool accepted) {
        answers.emplace_back(id, accepted);
    };
    Platform::UI::RunLoop loop;
    MonitorPluginHost host(model, loop, [] { return 1000.0; });
    auto window = Platform::UI::X11Window::open(host.view(), S::background, loop, std::nullopt,
                                                server.display(), "KALDRO Monitor");
    ASSERT_TRUE(window) << window.error();

    Display* test = XOpenDisplay(server.display().c_str());
    ASSERT_NE(test, nullptr);
    const auto id = static_cast<Window>((*window)->windowID());
    // Until the window is mapped and drawn.
    XWindowAttributes attributes{};
    for (int round = 0; round < 200; ++round) {
        loop.run(0.02);
        XGetWindowAttributes(test, id, &attributes);
        if (attributes.map_state == IsViewable) break;
    }
    ASSERT_EQ(attributes.map_state, IsViewable);
    // Drawn by its first expose alone: no click, no redraw by hand.
    const auto corner = [&] {
        XImage* shot = XGetImage(test, id, 2, 2, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = shot ? XGetPixel(shot, 0, 0) & 0xFFFFFF : 0;
        if (shot) XDestroyImage(shot);
        return pixel;
    };
    for (int round = 0; round < 200 && corner() != 0x0B1426u; ++round) loop.run(0.02);
    ASSERT_EQ(corner(), 0x0B1426u) << "the window stays black until something redraws it";

    // What the window shows is what the offscreen picture shows.
    XImage* shot = XGetImage(test, id, 0, 0, 780, 470, AllPlanes, ZPixmap);
    ASSERT_NE(shot, nullptr);
    const auto picture = Platform::UI::Image::of(host.view(), S::background);
    int differing = 0;
    for (int y = 0; y < 470; ++y) {
        for (int x = 0; x < 780; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            const auto expected = picture.pixel(x, y);
            const double r = static_cast<double>((pixel >> 16) & 0xFF) / 255;
            const double g = static_cast<double>((pixel >> 8) & 0xFF) / 255;
            const double b = static_cast<double>(pixel & 0xFF) / 255;
            if (std::abs(r - expected.red) > 0.04 || std::abs(g - expected.green) > 0.04 ||
                std::abs(b - expected.blue) > 0.04) {
                ++differing;
            }
        }
    }
    XDestroyImage(shot);
    EXPECT_LT(differing, 780 * 470 / 200) << "pixels that differ from the offscreen picture";

    // A click on "一致", as the X server delivers one.
    const auto* match = host.view().layout().findText("一致");
    ASSERT_NE(match, nullptr);
    XEvent click{};
    click.xbutton.type = ButtonPress;
    click.xbutton.display = test;
    click.xbutton.window = id;
    click.xbutton.button = Button1;
    click.xbutton.x = static_cast<int>(match->frame.x + match->frame.width / 2);
    click.xbutton.y = static_cast<int>(match->frame.y + match->frame.height / 2);
    click.xbutton.same_screen = True;
    XSendEvent(test, id, True, ButtonPressMask, &click);
    XFlush(test);
    for (int round = 0; round < 200 && answers.empty(); ++round) loop.run(0.02);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::pair(ren.id, true));
    XCloseDisplay(test);
}

// Inside a window a plug-in host gives: the panel is the host window's child, shows a level
// change without being asked, and leaves the host window as it found it when it goes.
TEST(PanelWindow, LivesInAHostWindowAndFollowsTheModel) {
    TestSupport::XvfbServer server;
    ASSERT_FALSE(server.error()) << *server.error();
    Display* host = XOpenDisplay(server.display().c_str());
    ASSERT_NE(host, nullptr);
    XSetErrorHandler(countXError);
    const Window editor =
        XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 800, 500, 0, 0, 0);
    XMapWindow(host, editor);
    XSync(host, False);

    auto model = std::make_shared<MonitorPanelModel>(
        PanelFixture::model(listening(), {Advertising::Advertised{"Studio"}}, {}));
    Platform::UI::RunLoop loop;
    MonitorPluginHost panel(model, loop, [] { return 1000.0; });
    auto window =
        Platform::UI::X11Window::open(panel.view(), S::background, loop, editor, server.display());
    ASSERT_TRUE(window) << window.error();
    const auto id = static_cast<Window>((*window)->windowID());

    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(host, id, &root, &parent, &children, &count));
    if (children) XFree(children);
    EXPECT_EQ(parent, editor);

    XWindowAttributes attributes{};
    for (int round = 0; round < 200; ++round) {
        loop.run(0.02);
        XGetWindowAttributes(host, id, &attributes);
        if (attributes.map_state == IsViewable) break;
    }
    ASSERT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.width, 780);
    EXPECT_EQ(attributes.height, 470);
    (*window)->redraw();

    // A level change reaches the window through the run loop alone.
    const auto* left = panel.view().layout().find("meter.L");
    ASSERT_NE(left, nullptr);
    const auto& last = left->children.back();  // the top segment, red once lit
    const int x = static_cast<int>(last.frame.x + last.frame.width / 2);
    const int y = static_cast<int>(last.frame.y + last.frame.height / 2);
    const auto pixelAt = [&] {
        XImage* shot = XGetImage(host, id, x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = shot ? XGetPixel(shot, 0, 0) & 0xFFFFFF : 0;
        if (shot) XDestroyImage(shot);
        return pixel;
    };
    EXPECT_NE(pixelAt(), 0xEF4444u);
    model->updateLevels(1.0f, 1.0f, 1.0 / 30);
    for (int round = 0; round < 200 && pixelAt() != 0xEF4444u; ++round) loop.run(0.02);
    EXPECT_EQ(pixelAt(), 0xEF4444u);

    window->reset();
    XSync(host, False);
    ASSERT_TRUE(XQueryTree(host, editor, &root, &parent, &children, &count));
    if (children) XFree(children);
    EXPECT_EQ(count, 0u) << "the panel's window outlived it";
    XDestroyWindow(host, editor);
    XCloseDisplay(host);
    EXPECT_EQ(xErrors, 0);
}

// A host that destroys its window before it closes the panel: the panel's requests to its
// window, gone with the host's, fail on its own connection and bother neither the host's error
// handler nor, through Xlib's default one, the host's process.
TEST(PanelWindow, AHostThatDestroysItsWindowFirstLosesOnlyThePanel) {
    TestSupport::XvfbServer server;
    ASSERT_FALSE(server.error()) << *server.error();
    Display* host = XOpenDisplay(server.display().c_str());
    ASSERT_NE(host, nullptr);
    XSetErrorHandler(countXError);
    xErrors = 0;
    const Window editor =
        XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 800, 500, 0, 0, 0);
    XMapWindow(host, editor);
    XSync(host, False);

    auto model = std::make_shared<MonitorPanelModel>(PanelFixture::model(listening(), {}, {}));
    Platform::UI::RunLoop loop;
    MonitorPluginHost panel(model, loop, [] { return 1000.0; });
    auto window =
        Platform::UI::X11Window::open(panel.view(), S::background, loop, editor, server.display());
    ASSERT_TRUE(window) << window.error();
    loop.run(0.05);

    XDestroyWindow(host, editor);
    XSync(host, False);
    (*window)->redraw();  // before the panel has heard that its window is gone
    model->updateLevels(1.0f, 1.0f, 1.0 / 30);
    loop.run(0.1);  // hears it, and draws the level change nowhere
    (*window)->redraw();
    window->reset();

    // A parent that is already gone: the panel does not open, and says why.
    auto orphan =
        Platform::UI::X11Window::open(panel.view(), S::background, loop, editor, server.display());
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "no window " + std::to_string(editor) + " to show the panel in");

    XSync(host, False);
    EXPECT_EQ(xErrors, 0);
    // The host's connection still works.
    XWindowAttributes attributes{};
    EXPECT_TRUE(XGetWindowAttributes(host, DefaultRootWindow(host), &attributes));
    XCloseDisplay(host);
}

}  // namespace
}  // namespace KALDROMonitorAU
