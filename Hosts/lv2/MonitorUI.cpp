/*
 * Opens and closes the panel's window for one plug-in instance and pumps its events. The plug-in's
 * panelOpen flag, set in open and cleared in the destructor, limits an instance to one panel.
 */
#include "MonitorUI.h"

#include "KALDROMonitorAU/PanelStyle.h"

namespace KaldroLV2 {

tl::expected<std::unique_ptr<MonitorUI>, std::string> MonitorUI::open(
    MonitorPlugin& plugin, unsigned long parent, std::optional<std::string> display) {
    // Tested before a MonitorUI exists: its destructor stops the tick and clears the flag, which
    // would disturb the panel that is already open.
    if (plugin.panelOpen()) return tl::unexpected(std::string("the panel is already open"));
    std::unique_ptr<MonitorUI> ui(new MonitorUI(plugin));
    auto& controller = *plugin.controller();
    controller.loadView();
    auto* view = controller.view();
    if (view == nullptr) return tl::unexpected(std::string("the panel has no view"));
    auto window = Platform::UI::X11Window::open(*view, KALDROMonitorAU::PanelStyle::background,
                                                plugin.loop(), parent, std::move(display));
    if (!window) return tl::unexpected(window.error());
    ui->window_ = std::move(*window);
    plugin.setPanelOpen(true);
    controller.viewWillAppear();
    return ui;
}

MonitorUI::~MonitorUI() {
    plugin_.controller()->viewDidDisappear();
    // The window goes before the flag is cleared, since a later open makes loadView replace the
    // view this window shows.
    window_.reset();
    plugin_.setPanelOpen(false);
}

void MonitorUI::idle() {
    window_->processEvents();
    plugin_.loop().runOnce();
}

}  // namespace KaldroLV2
