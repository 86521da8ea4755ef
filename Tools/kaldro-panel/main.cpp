// kaldro-panel: draws the plug-in's panel for a model state given as a JSON file (see
// PanelState.h), to a PNG file or in an X11 window where clicks print the callback they call.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "PanelState.h"
#include "Platform/foundation/FileSystem.h"
#include "Platform/foundation/WallClock.h"
#include "Platform/ui/ImageSurface.h"
#include "Platform/ui/X11Window.h"
#include "Tools/common/CommandLine.h"

namespace {

// A value outside the three cases falls past the switch to "?". Leaving out a default lets the
// compiler warn when an action is added but not named here.
const char* actionName(KALDROMonitorAU::MonitorPanelModel::SaveAction action) {
    using Action = KALDROMonitorAU::MonitorPanelModel::SaveAction;
    switch (action) {
        case Action::send:
            return "send";
        case Action::dontSend:
            return "dontSend";
        case Action::saveNow:
            return "saveNow";
    }
    return "?";
}

}  // namespace

// Works in a fixed order: options, file, decoded state, filled model, host, then the PNG and the
// window. Returns 2 when neither output was asked for, and 1 when reading, decoding, writing or
// opening fails.
int main(int argc, char** argv) {
    CLI::App app{"Draws the KALDRO Monitor panel for a state file."};
    KaldroTools::commandLine(app, "kaldro-panel",
                             {{1, "the state file cannot be read, or the window cannot open"}});
    std::string statePath, out;
    bool window = false;
    std::optional<std::string> display;
    app.add_option("state", statePath, "the state, as JSON")->required();
    app.add_option("--out", out, "write the panel to this PNG file");
    app.add_flag("--window", window, "show the panel in an X11 window; clicks print callbacks");
    app.add_option("--display", display, "the X display (default: $DISPLAY)");
    // A value here is the exit code to end with at once; an empty result lets the program go on.
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;
    if (out.empty() && !window) {
        std::cerr << "kaldro-panel: give --out FILE.png or --window\n";
        return 2;
    }

    const auto text = Platform::FileSystem::readFile(statePath);
    if (!text) {
        std::cerr << "kaldro-panel: cannot read " << statePath << "\n";
        return 1;
    }
    const auto state = KaldroPanel::decodePanelState(*text);
    if (!state) {
        std::cerr << "kaldro-panel: " << statePath << ": " << state.error() << "\n";
        return 1;
    }
    auto model = std::make_shared<KALDROMonitorAU::MonitorPanelModel>("Mac");
    // The host below gets the same clock, so a prompt given as 3 seconds old is measured against
    // matching time.
    const double now = Platform::wallClockNow();
    state->apply(*model, now);
    model->onConfirm = [](const Platform::UUID& peer, bool accepted) {
        std::printf("onConfirm %s %s\n", peer.uuidString().c_str(), accepted ? "true" : "false");
        // Flushed because stdout is block-buffered when it is a pipe or a file, and a reader would
        // otherwise see the click only once the buffer fills or the program ends. The other
        // callbacks flush for the same reason.
        std::fflush(stdout);
    };
    model->onDisconnect = [](const Platform::UUID& peer) {
        std::printf("onDisconnect %s\n", peer.uuidString().c_str());
        std::fflush(stdout);
    };
    model->onLaunchApp = [] {
        std::printf("onLaunchApp\n");
        std::fflush(stdout);
    };
    model->onSaveAnswer = [](KALDROMonitorAU::MonitorPanelModel::SaveAction action) {
        std::printf("onSaveAnswer %s\n", actionName(action));
        std::fflush(stdout);
    };

    auto& loop = Platform::UI::RunLoop::main();
    KALDROMonitorAU::MonitorPluginHost host(model, loop, Platform::wallClockNow);
    // Both outputs may be asked for. The PNG comes first, so it is written even if the window then
    // fails to open.
    if (!out.empty()) {
        const auto image =
            Platform::UI::Image::of(host.view(), KALDROMonitorAU::PanelStyle::background);
        if (!image.writePNG(out)) {
            std::cerr << "kaldro-panel: cannot write " << out << "\n";
            return 1;
        }
    }
    if (window) {
        // The result lives in this block and so is destroyed before the host whose view it shows.
        auto opened =
            Platform::UI::X11Window::open(host.view(), KALDROMonitorAU::PanelStyle::background,
                                          loop, std::nullopt, display, "KALDRO Monitor");
        if (!opened) {
            std::cerr << "kaldro-panel: " << opened.error() << "\n";
            return 1;
        }
        (*opened)->setOnClose([&loop] { loop.stop(); });
        // Printed and flushed before run blocks, so a script can read the id while the window is
        // up.
        std::printf("window %lu\n", (*opened)->windowID());
        std::fflush(stdout);
        loop.run();
    }
    return 0;
}
