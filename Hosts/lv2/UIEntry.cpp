// The LV2 UI entry point: the panel as an X11 UI reaching its instance by instance-access.
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KaldroBuildSettings.h"
#include "MonitorUI.h"

namespace KaldroLV2 {
namespace {

// Returns the feature's data pointer, or null when the list is null, lacks the URI or carries null
// data for it.
const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (auto f = features; f != nullptr && *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
    }
    return nullptr;
}

// Needs instance-access, which gives the MonitorPlugin itself and so requires the UI to share the
// plug-in's process. A null return tells the host that the UI could not be made.
LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function,
                         LV2UI_Controller, LV2UI_Widget* widget,
                         const LV2_Feature* const* features) {
    auto* plugin =
        static_cast<MonitorPlugin*>(const_cast<void*>(feature(features, LV2_INSTANCE_ACCESS_URI)));
    const void* parent = feature(features, LV2_UI__parent);
    if (plugin == nullptr || parent == nullptr) {
        std::fprintf(stderr,
                     "KALDRO Monitor: the panel needs instance-access and a parent "
                     "window from its host\n");
        return nullptr;
    }
    // The host calls through a C interface, so no exception may leave this function.
    try {
        // The parent feature's data is the X11 window ID itself, stored in the pointer's value, so
        // it is converted and not dereferenced. The widget handed back below uses the same
        // convention.
        auto ui = MonitorUI::open(*plugin, reinterpret_cast<std::uintptr_t>(parent));
        if (!ui) {
            std::fprintf(stderr, "KALDRO Monitor: cannot open the panel: %s\n", ui.error().c_str());
            return nullptr;
        }
        *widget = reinterpret_cast<LV2UI_Widget>(static_cast<std::uintptr_t>((*ui)->windowID()));
        // Resizing is optional: without this feature the panel still opens.
        if (const auto* resize =
                static_cast<const LV2UI_Resize*>(feature(features, LV2_UI__resize))) {
            resize->ui_resize(resize->handle, MonitorUI::width, MonitorUI::height);
        }
        // Ownership passes to the host, which returns the handle to cleanup for deletion.
        return ui->release();
    } catch (...) {
        return nullptr;
    }
}

void cleanup(LV2UI_Handle handle) {
    delete static_cast<MonitorUI*>(handle);
}

void portEvent(LV2UI_Handle, std::uint32_t, std::uint32_t, std::uint32_t, const void*) {}

int idle(LV2UI_Handle handle) {
    static_cast<MonitorUI*>(handle)->idle();
    // Zero tells the host to keep calling; a nonzero value would mean that the UI was closed.
    return 0;
}

const LV2UI_Idle_Interface idleInterface{idle};

// Hosts find the idle callback by asking here, and without it neither window events nor the run
// loop would be served.
const void* extensionData(const char* uri) {
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &idleInterface;
    return nullptr;
}

const LV2UI_Descriptor descriptor{Kaldro::LV2::uiURI, instantiate, cleanup, portEvent,
                                  extensionData};

}  // namespace
}  // namespace KaldroLV2

// Hosts count up from 0 until they get null, so this announces a single UI.
extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(std::uint32_t index) {
    return index == 0 ? &KaldroLV2::descriptor : nullptr;
}
