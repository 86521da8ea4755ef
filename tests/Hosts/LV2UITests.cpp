// The plug-in's panel as a host shows it: in process inside a window the test gives, and in
// jalv.gtk3, a real LV2 host, on a private X server.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "JackServer.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "KaldroBuildSettings.h"
#include "LV2Fixture.h"
#include "LinkWorld.h"
#include "MonitorUI.h"
#include "Platform/ui/ImageSurface.h"
#include "TemporaryDirectory.h"
// Xlib last: its macros (Status, True, None) would clash with names above.
#include <X11/Xutil.h>
#include "XvfbServer.h"

extern char** environ;

namespace HostTesting {
namespace {

using KaldroLV2::MonitorPlugin;
using KaldroLV2::MonitorUI;

// Counts the names in a directory that do not start with a dot, and gives 0 when it cannot be
// opened. On /proc/self/fd the count includes the descriptor that opendir itself holds; it is
// there on each call, so two counts can still be compared.
std::size_t entriesIn(const char* directory) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Pixels of `shot` (at `left`, `top` of it) that differ from `picture` in the rows
// [firstRow, endRow), beyond antialiasing's rounding.
int differingPixels(XImage* shot, const Platform::UI::Image& picture, int firstRow, int endRow) {
    int differing = 0;
    for (int y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // The pixel is taken apart as eight bits per channel with red in bits 16 to 23, then
            // scaled to 0..1 to match the picture's components.
            const unsigned long pixel = XGetPixel(shot, x, y);
            const auto expected = picture.pixel(x, y);
            const double r = static_cast<double>((pixel >> 16) & 0xFF) / 255;
            const double g = static_cast<double>((pixel >> 8) & 0xFF) / 255;
            const double b = static_cast<double>(pixel & 0xFF) / 255;
            // One channel out of range is enough to count the pixel. 0.04 is about 10.2 steps of
            // 255: a channel 10 steps off (0.039) passes, one 11 steps off (0.043) does not.
            if (std::abs(r - expected.red) > 0.04 || std::abs(g - expected.green) > 0.04 ||
                std::abs(b - expected.blue) > 0.04) {
                ++differing;
            }
        }
    }
    return differing;
}

// The first viewable window of the panel's size under `window`, depth first.
Window findPanel(Display* display, Window window) {
    XWindowAttributes attributes{};
    // The window itself is tested before its children, so an outer window of the right size wins
    // over one nested in it. An unmapped window of that size is passed over, but its children are
    // still searched.
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        attributes.width == MonitorUI::width && attributes.height == MonitorUI::height) {
        return window;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // A failed query counts as nothing found, and the search goes on with the next sibling.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) found = findPanel(display, children[i]);
    // Xlib allocates the child list and leaves it to the caller to free; it is null for a window
    // without children.
    if (children) XFree(children);
    return found;
}

TEST(LV2UI, ThePanelLivesInTheHostsWindowTicksOnIdleAndLeavesNothingBehind) {
    TestSupport::XvfbServer server;
    ASSERT_FALSE(server.error()) << *server.error();
    Display* host = XOpenDisplay(server.display().c_str());
    ASSERT_NE(host, nullptr);
    const Window editor =
        XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 800, 500, 0, 0, 0);
    XMapWindow(host, editor);
    // Waits until the server has handled the requests, because the panel is given the window's ID
    // with a display name and the window must already exist there.
    XSync(host, False);

    TestSupport::LinkWorld world;
    URIDMap urids;
    auto plugin = MonitorPlugin::make(2, 48000, urids.features(), world.collaborators());
    ASSERT_NE(plugin, nullptr);
    // The baselines are taken with the plug-in made and the host's connection open, so what
    // differs after a panel closes comes from the panel.
    const auto threads = entriesIn("/proc/self/task");
    const auto descriptors = entriesIn("/proc/self/fd");

    // Both rounds are held to the same baselines, so something left by the first opening cannot
    // hide in the second.
    for (int opening = 0; opening < 2; ++opening) {  // closed and opened again, as hosts do
        auto ui = MonitorUI::open(*plugin, editor, server.display());
        ASSERT_TRUE(ui) << ui.error();
        const auto id = static_cast<Window>((*ui)->windowID());
        EXPECT_TRUE(plugin->controller()->timerRunning());
        EXPECT_FALSE(MonitorUI::open(*plugin, editor, server.display()))
            << "a second panel on one instance";
        XWindowAttributes attributes{};
        // The zeroed map_state equals IsUnmapped, so the loop is entered. Mapping takes a while
        // and the panel advances through idle(), so it is called up to 200 times, 10 ms apart: at
        // least two seconds before giving up.
        for (int round = 0; round < 200 && attributes.map_state != IsViewable; ++round) {
            (*ui)->idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            XGetWindowAttributes(host, id, &attributes);
        }
        ASSERT_EQ(attributes.map_state, IsViewable);
        // Idle calls carried the tick: the model knows the unit's format.
        EXPECT_EQ(plugin->controller()->model()->sampleRate(), 48000);
        (*ui)->idle();

        XImage* shot =
            XGetImage(host, id, 0, 0, MonitorUI::width, MonitorUI::height, AllPlanes, ZPixmap);
        ASSERT_NE(shot, nullptr);
        // The expected picture is drawn offscreen from the same live view, so it shows the state
        // the window should be showing.
        const auto picture = Platform::UI::Image::of(*plugin->controller()->view(),
                                                     KALDROMonitorAU::PanelStyle::background);
        // Fewer than one pixel in 200 may differ.
        EXPECT_LT(differingPixels(shot, picture, 0, MonitorUI::height),
                  MonitorUI::width * MonitorUI::height / 200);
        XDestroyImage(shot);

        // Destroys the panel while the plug-in lives on, so the controller can still be asked
        // whether its timer stopped.
        ui->reset();
        EXPECT_FALSE(plugin->controller()->timerRunning());
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ASSERT_TRUE(XQueryTree(host, editor, &root, &parent, &children, &count));
        if (children) XFree(children);
        EXPECT_EQ(count, 0u) << "the panel's window stayed in the host's";
        EXPECT_EQ(entriesIn("/proc/self/task"), threads) << "threads left running";
        EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors) << "descriptors left open";
    }
    // The plug-in goes first, then the work still queued on the runtime is run while `world`
    // exists.
    plugin.reset();
    world.runtime->runUntilIdle();
    XCloseDisplay(host);
}

// jalv.gtk3 loads the bundle, runs the plug-in on a dummy JACK server and embeds the panel.
TEST(LV2UI, Jalv_ShowsThePanelInItsWindow) {
    // The servers and the home directory are declared before the guard that stops jalv. Locals are
    // destroyed in reverse, so the child is gone before what it uses is taken away.
    TestSupport::XvfbServer server;
    ASSERT_FALSE(server.error()) << *server.error();
    TestSupport::JackServer jack;
    ASSERT_FALSE(jack.error()) << *jack.error();
    TestSupport::TemporaryDirectory home;

    // The child gets exactly these variables and inherits none from the test, which keeps the
    // user's display, JACK server and settings out of it.
    std::vector<std::string> environment{"DISPLAY=" + server.display(),
                                         "JACK_DEFAULT_SERVER=" + jack.name(),
                                         "LV2_PATH=" KALDRO_LV2_PATH,
                                         "HOME=" + home.path().string(),
                                         "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                         "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                         "KALDRO_MONITOR_CONTAINER=" + home.path().string(),
                                         "PATH=/usr/bin:/bin"};
    // These pointers lead into the strings of `environment`, which must stay unchanged until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = "jalv.gtk3", uri = Kaldro::LV2::stereoURI;
    char* argv[] = {program.data(), uri.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (home.path() / "jalv.log").string();
    // The actions run in the child in the order added: output must be opened on descriptor 1
    // before 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // The result is an error number, not -1 with errno, so 0 is the one success value.
    const int spawned = posix_spawnp(&pid, "jalv.gtk3", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start jalv.gtk3 (is jalv installed?)";
    // Stopped however the test ends.
    const std::unique_ptr<pid_t, void (*)(pid_t*)> jalv(&pid, [](pid_t* child) {
        ::kill(*child, SIGTERM);
        // Waiting after the signal reaps the child, so it no longer writes to its log when the
        // home directory is removed.
        int status = 0;
        ::waitpid(*child, &status, 0);
    });

    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    Window panel = 0;
    // One deadline covers both waits, for the panel to appear and for its header to be drawn: 30
    // seconds together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (panel == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        panel = findPanel(display, DefaultRootWindow(display));
    }
    if (panel == 0) {
        std::ifstream output(log);
        FAIL() << "no panel appeared in jalv.gtk3's window; it said:\n" << output.rdbuf();
    }
    // The header, which no live state changes, against the offscreen picture of a panel:
    // once jalv's idle calls have drawn it.
    TestSupport::LinkWorld world;
    URIDMap urids;
    auto plugin = MonitorPlugin::make(2, 48000, urids.features(), world.collaborators());
    ASSERT_NE(plugin, nullptr);
    // This controller has no window, so its view is loaded by hand and the loop is turned once
    // before the picture is taken.
    plugin->controller()->loadView();
    plugin->loop().runOnce();
    const auto picture = Platform::UI::Image::of(*plugin->controller()->view(),
                                                 KALDROMonitorAU::PanelStyle::background);
    constexpr int header = 120;
    // Starts as if each pixel differed, so the loop is entered, and the final check fails if the
    // deadline has already passed.
    int differing = MonitorUI::width * header;
    while (differing >= MonitorUI::width * header / 200 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The capture starts at the panel's top left and is only `header` rows high, so its rows
        // match those of the picture and rows below must not be asked for.
        XImage* shot =
            XGetImage(display, panel, 0, 0, MonitorUI::width, header, AllPlanes, ZPixmap);
        ASSERT_NE(shot, nullptr);
        differing = differingPixels(shot, picture, 0, header);
        XDestroyImage(shot);
    }
    EXPECT_LT(differing, MonitorUI::width * header / 200);
    XCloseDisplay(display);
    plugin.reset();
    world.runtime->runUntilIdle();
}

}  // namespace
}  // namespace HostTesting
