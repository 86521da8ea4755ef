// The LV2 entry point: the stereo and the mono plug-in, each one `MonitorPlugin`.
#include <lv2/core/lv2.h>

#include <cstdio>
#include <exception>

#include "KaldroBuildSettings.h"
#include "MonitorPlugin.h"

namespace KaldroLV2 {
namespace {

template <std::uint32_t channels>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    try {
        if (auto plugin = MonitorPlugin::make(channels, rate, features)) return plugin.release();
        std::fprintf(stderr, "KALDRO Monitor: cannot run at %g Hz\n", rate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KALDRO Monitor: cannot start: %s\n", e.what());
    } catch (...) {
    }
    return nullptr;  // the host reports a plug-in that failed to load
}

MonitorPlugin& plugin(LV2_Handle handle) {
    return *static_cast<MonitorPlugin*>(handle);
}

void connectPort(LV2_Handle handle, std::uint32_t port, void* data) {
    plugin(handle).connect(port, data);
}
// No exception may cross into the host: an activation that fails leaves the audio passing.
void activate(LV2_Handle handle) {
    try {
        plugin(handle).activate();
    } catch (...) {
    }
}
void run(LV2_Handle handle, std::uint32_t frames) {
    plugin(handle).run(frames);
}
void deactivate(LV2_Handle handle) {
    try {
        plugin(handle).deactivate();
    } catch (...) {
    }
}
void cleanup(LV2_Handle handle) {
    delete &plugin(handle);
}
const void* extensionData(const char*) {
    return nullptr;
}

const LV2_Descriptor stereo{
    Kaldro::LV2::stereoURI, instantiate<2>, connectPort, activate, run, deactivate, cleanup,
    extensionData};
const LV2_Descriptor mono{Kaldro::LV2::monoURI, instantiate<1>, connectPort,  activate, run,
                          deactivate,           cleanup,        extensionData};

}  // namespace
}  // namespace KaldroLV2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    switch (index) {
        case 0:
            return &KaldroLV2::stereo;
        case 1:
            return &KaldroLV2::mono;
        default:
            return nullptr;
    }
}
