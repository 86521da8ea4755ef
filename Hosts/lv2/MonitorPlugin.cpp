/*
 * Runs the audio unit as an LV2 effect: make builds the controller, the unit and the renderer in
 * that order, connect stores the host's port pointers, and run passes the host's block to the
 * renderer in pieces. The pieces are cut at the transport positions found on the control port,
 * which readPosition turns into updates of the HostTransport that the renderer was given. The host
 * activates the instance before run, and deactivate undoes activate in reverse order. The
 * destructor lets the unit go and, with the production link, waits for that link to stop.
 */
#include "MonitorPlugin.h"

#include <lv2/atom/util.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cstring>

#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "Platform/audiounit/AudioFormat.h"

namespace KaldroLV2 {

namespace {

using Platform::AudioBufferList;
using Platform::OSStatus;

const Platform::AudioComponentDescription component{Platform::kAudioUnitType_Effect,
                                                    Platform::fourCharCode("kmon"),
                                                    Platform::fourCharCode("Kldr"), 0, 0};

// Walks the host's null-terminated feature list; a null list counts as empty. A null result means
// the feature is missing or carries no data, which callers can't tell apart.
const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (auto f = features; f != nullptr && *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
    }
    return nullptr;
}

}  // namespace

// The result is built by position, so the order of these calls must match the order in which the
// struct declares its fields: a swap would compile and silently misread positions.
PositionURIDs PositionURIDs::map(const LV2_URID_Map& map) {
    const auto m = [&](const char* uri) { return map.map(map.handle, uri); };
    return {m(LV2_ATOM__Blank),    m(LV2_ATOM__Object),        m(LV2_ATOM__Float),
            m(LV2_ATOM__Double),   m(LV2_ATOM__Int),           m(LV2_ATOM__Long),
            m(LV2_TIME__Position), m(LV2_TIME__frame),         m(LV2_TIME__speed),
            m(LV2_TIME__bar),      m(LV2_TIME__barBeat),       m(LV2_TIME__beatsPerBar),
            m(LV2_TIME__beatUnit), m(LV2_TIME__beatsPerMinute)};
}

// Returns null when the format can't be made, the unit can't be created or a bus refuses the
// format; the half-built plug-in is then destroyed by its unique_ptr, so the destructor must cope
// with an empty unit_.
std::unique_ptr<MonitorPlugin> MonitorPlugin::make(
    std::uint32_t channels, double sampleRate, const LV2_Feature* const* features,
    std::optional<KALDROMonitorAU::MonitorLinkController::Collaborators> link) {
    const auto format = Platform::AudioFormat::standard(sampleRate, channels);
    if (!format) return nullptr;
    std::unique_ptr<MonitorPlugin> plugin(new MonitorPlugin(channels, sampleRate));
    KALDROMonitorAU::AudioUnitViewController::Environment environment;
    // The controller keeps a plain reference to this loop. The plug-in owns the loop and declares
    // it before controller_, so it outlives the plug-in's hold on the controller.
    environment.loop = plugin->loop_.get();
    plugin->waitsForLink_ = !link.has_value();
    environment.link = std::move(link);
    plugin->controller_ = KALDROMonitorAU::AudioUnitViewController::make(std::move(environment));
    auto unit = plugin->controller_->createAudioUnit(component);
    if (!unit) return nullptr;
    plugin->unit_ = *unit;
    auto& inputs = plugin->unit_->inputBusses();
    auto& outputs = plugin->unit_->outputBusses();
    if (!inputs[0].setFormat(*format) || !outputs[0].setFormat(*format)) return nullptr;

    // Without a URID map there is no way to read positions: the unit sees no transport.
    if (const auto* map = static_cast<const LV2_URID_Map*>(feature(features, LV2_URID__map))) {
        plugin->urids_ = PositionURIDs::map(*map);
    }
    plugin->renderer_ =
        std::make_unique<KaldroHosts::UnitRenderer>(*plugin->unit_, channels, plugin->transport_);
    plugin->renderer_->offerTransport();
    return plugin;
}

MonitorPlugin::MonitorPlugin(std::uint32_t channels, double sampleRate)
    : channels_(channels),
      sampleRate_(sampleRate),
      loop_(std::make_unique<Platform::UI::RunLoop>()),
      transport_(std::make_shared<KaldroHosts::HostTransport>(sampleRate)) {}

MonitorPlugin::~MonitorPlugin() {
    if (unit_ && unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
    // The unit's link shuts down when the controller lets the unit go. A host may unload the
    // plug-in or end its process right after this: the stop must have run by then.
    const auto link = waitsForLink_ && unit_ ? unit_->link().shared_from_this() : nullptr;
    // The controller holds the unit as well, so both references have to go before the wait;
    // otherwise the link would not have been told to stop yet.
    unit_.reset();
    controller_.reset();
    if (link) (void)link->waitUntilStopped(std::chrono::seconds(2));
}

// Ports are numbered inputs first, then outputs, then control: with 2 channels, 0 and 1 are
// inputs, 2 and 3 outputs, 4 control, and higher numbers are ignored. The port arrays hold two
// entries, so channels_ must not exceed 2. A null pointer is stored as it is, and render and run
// check for it.
void MonitorPlugin::connect(std::uint32_t port, void* data) {
    if (port < channels_) {
        inputs_[port] = static_cast<const float*>(data);
    } else if (port < 2 * channels_) {
        outputs_[port - channels_] = static_cast<float*>(data);
    } else if (port == 2 * channels_) {
        control_ = static_cast<const LV2_Atom_Sequence*>(data);
    }
}

void MonitorPlugin::activate() {
    // Nothing of the last activation's transport carries over: the host sends positions anew.
    *transport_ = KaldroHosts::HostTransport(sampleRate_);
    if (!unit_->renderResourcesAllocated()) (void)unit_->allocateRenderResourcesAndReturnError();
    renderer_->start();
}

void MonitorPlugin::deactivate() {
    // The renderer stops before the resources it renders with are released.
    renderer_->stop();
    if (unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
}

void MonitorPlugin::readPosition(const LV2_Atom_Object* object) {
    const auto& u = *urids_;
    // Checks both type and size before reading the body, so a short atom is not read past its end.
    // The four numeric types come out as double; other types give no value.
    const auto number = [&u](const LV2_Atom& atom) -> std::optional<double> {
        if (atom.type == u.atomFloat && atom.size >= sizeof(float))
            return reinterpret_cast<const LV2_Atom_Float&>(atom).body;
        if (atom.type == u.atomDouble && atom.size >= sizeof(double))
            return reinterpret_cast<const LV2_Atom_Double&>(atom).body;
        if (atom.type == u.atomInt && atom.size >= sizeof(std::int32_t))
            return reinterpret_cast<const LV2_Atom_Int&>(atom).body;
        if (atom.type == u.atomLong && atom.size >= sizeof(std::int64_t))
            return static_cast<double>(reinterpret_cast<const LV2_Atom_Long&>(atom).body);
        return std::nullopt;
    };
    // One pass over the properties: a position is read on the render thread every block.
    KaldroHosts::Position position;
    LV2_ATOM_OBJECT_FOREACH(object, property) {
        const auto key = property->key;
        const auto value = number(property->value);
        if (key == u.frame) {
            position.frame = value;
        } else if (key == u.speed) {
            position.speed = value;
        } else if (key == u.bar) {
            position.bar = value;
        } else if (key == u.barBeat) {
            position.barBeat = value;
        } else if (key == u.beatsPerBar) {
            position.beatsPerBar = value;
        } else if (key == u.beatUnit) {
            // The range check comes before the cast, so zero, negative, huge and NaN values leave
            // the beat unit unset: 4.0 becomes 4, while 0 is dropped.
            if (value && *value >= 1 && *value <= 1024) {
                position.beatUnit = static_cast<std::int64_t>(*value);
            }
        } else if (key == u.beatsPerMinute) {
            position.beatsPerMinute = value;
        }
    }
    transport_->apply(position);
}

void MonitorPlugin::render(std::uint32_t offset, std::uint32_t frames) {
    // Reached with zero frames when a position sits on the block's first frame, when two share a
    // frame, or when one falls at the block's end.
    if (frames == 0) return;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // An unconnected port stays null here; adding the offset to it would give a pointer that
        // no longer tests as null.
        pieceInputs_[c] = inputs_[c] != nullptr ? inputs_[c] + offset : nullptr;
        pieceOutputs_[c] = outputs_[c] != nullptr ? outputs_[c] + offset : nullptr;
    }
    renderer_->render(pieceInputs_.data(), pieceOutputs_.data(), frames);
}

// Keeps done as the count of frames already rendered. With 512 frames and positions at 0 and 200,
// it renders nothing, applies the first, renders 0 to 199, applies the second, then renders the
// remaining 312 from frame 200.
void MonitorPlugin::run(std::uint32_t frames) {
    std::uint32_t done = 0;
    if (control_ != nullptr && urids_) {
        LV2_ATOM_SEQUENCE_FOREACH(control_, event) {
            const auto& body = event->body;
            // Accepts atom:Blank, the deprecated form of an object, next to atom:Object; both have
            // the same layout.
            if (body.type != urids_->atomObject && body.type != urids_->atomBlank) continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&body);
            if (object->body.otype != urids_->position) continue;
            // Positions take effect at their frame: what comes before renders with the old one.
            const auto at = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(event->time.frames, done, frames));
            render(done, at - done);
            done = at;
            readPosition(object);
        }
    }
    // Renders what follows the last position, or the whole block when there is no control port,
    // URID map or position.
    render(done, frames - done);
}

}  // namespace KaldroLV2
