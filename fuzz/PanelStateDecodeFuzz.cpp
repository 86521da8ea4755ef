// libFuzzer target: arbitrary bytes as a panel state file. Decoding must refuse what it cannot
// read with a reason; a state it accepts must apply to the model and lay out without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "PanelState.h"
#include "Platform/ui/Layout.h"
#include "Platform/ui/TextEngine.h"

// Fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = KaldroPanel::decodePanelState({reinterpret_cast<const char*>(data), size});
    if (!state) return 0;
    KALDROMonitorAU::MonitorPanelModel model("Studio");
    state->apply(model, 1000);
    static Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine layout(text);
    const auto placed =
        layout.layout(KALDROMonitorAU::MonitorPluginView::body(model, 1000, "0.1.0"), {780, 470});
    (void)placed;
    return 0;
}
