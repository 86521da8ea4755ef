/*
 * Connects the audio unit to a JACK server and runs it from JACK's process callback. `open` builds
 * what the callback touches (client, unit, transport, renderer, ports) before it activates the
 * client, and wires the ports last. Each cycle then fetches the port buffers, hands JACK's
 * position to the transport and renders, so the unit's queries during the render see that
 * position. The destructor ends the JACK client first, then the renderer and the unit's resources.
 */
#include "JackHost.h"

#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "Platform/audiounit/AudioFormat.h"

namespace KaldroHosts {

namespace {

const Platform::AudioComponentDescription component{Platform::kAudioUnitType_Effect,
                                                    Platform::fourCharCode("kmon"),
                                                    Platform::fourCharCode("Kldr"), 0, 0};

const char* const inputNames[] = {"in_l", "in_r"};
const char* const outputNames[] = {"out_l", "out_r"};

}  // namespace

tl::expected<std::unique_ptr<JackHost>, std::string> JackHost::open(
    Options options, std::optional<KALDROMonitorAU::MonitorLinkController::Collaborators> link) {
    // From here each early return destroys the half-built host, so the destructor must cope with
    // members that are still null.
    std::unique_ptr<JackHost> host(new JackHost());
    host->options_ = std::move(options);
    const auto& o = host->options_;

    jack_status_t status{};
    // `JackServerName` makes `jack_client_open` read the extra name argument, so the flag and the
    // argument must go together.
    const auto flags =
        o.server ? JackOptions(JackNoStartServer | JackServerName) : JackOptions(JackNoStartServer);
    host->client_ = o.server
                        ? jack_client_open(o.clientName.c_str(), flags, &status, o.server->c_str())
                        : jack_client_open(o.clientName.c_str(), flags, &status);
    if (host->client_ == nullptr) {
        if ((status & JackVersionError) != 0) {
            return tl::unexpected(std::string("the JACK server speaks another protocol version"));
        }
        if ((status & (JackNameNotUnique | JackInvalidOption)) != 0) {
            return tl::unexpected("JACK refused the client name \"" + o.clientName + "\"");
        }
        return tl::unexpected("cannot reach the JACK server" +
                              (o.server ? " \"" + *o.server + "\"" : std::string()) +
                              ": is it running?");
    }
    const double rate = jack_get_sample_rate(host->client_);
    const auto format = Platform::AudioFormat::standard(rate, 2);
    if (!format) return tl::unexpected(std::string("JACK runs at a rate the unit cannot take"));

    KALDROMonitorAU::AudioUnitViewController::Environment environment;
    environment.loop = &host->loop_;
    host->waitsForLink_ = !link.has_value();
    environment.link = std::move(link);
    host->controller_ = KALDROMonitorAU::AudioUnitViewController::make(std::move(environment));
    auto unit = host->controller_->createAudioUnit(component);
    if (!unit) return tl::unexpected("the audio unit did not start: " + unit.error().description());
    host->unit_ = *unit;
    if (!host->unit_->inputBusses()[0].setFormat(*format) ||
        !host->unit_->outputBusses()[0].setFormat(*format)) {
        return tl::unexpected(std::string("the audio unit refused JACK's format"));
    }
    host->transport_ = std::make_shared<HostTransport>(rate);
    host->renderer_ = std::make_unique<UnitRenderer>(*host->unit_, 2, host->transport_);
    host->renderer_->offerTransport();
    if (auto allocated = host->unit_->allocateRenderResourcesAndReturnError(); !allocated) {
        return tl::unexpected("the audio unit cannot render: " + allocated.error().description());
    }
    // Takes the render block only once resources are allocated; without a block, `render` just
    // passes the input through.
    host->renderer_->start();

    for (std::size_t c = 0; c < 2; ++c) {
        host->inputs_[c] = jack_port_register(host->client_, inputNames[c], JACK_DEFAULT_AUDIO_TYPE,
                                              JackPortIsInput, 0);
        host->outputs_[c] = jack_port_register(host->client_, outputNames[c],
                                               JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (host->inputs_[c] == nullptr || host->outputs_[c] == nullptr) {
            return tl::unexpected(std::string("JACK refused our ports"));
        }
    }
    jack_set_process_callback(host->client_, process, host.get());
    jack_on_info_shutdown(host->client_, shutdown, host.get());
    // The process callback may run on JACK's thread from this call on, even before `open` returns.
    if (jack_activate(host->client_) != 0)
        return tl::unexpected(std::string("JACK refused to start us"));
    host->active_ = true;

    // JACK connects the ports of an active client only, so this has to follow the activation.
    for (const auto& [ours, theirs] : o.connections) {
        const bool input = ours == inputNames[0] || ours == inputNames[1];
        const bool output = ours == outputNames[0] || ours == outputNames[1];
        if (!input && !output) {
            return tl::unexpected("no port \"" + ours + "\": ours are in_l, in_r, out_l, out_r");
        }
        const auto mine = host->portName(ours);
        // `jack_connect` takes the source first: their port feeds our input, our output feeds
        // their port.
        const int connected = input ? jack_connect(host->client_, theirs.c_str(), mine.c_str())
                                    : jack_connect(host->client_, mine.c_str(), theirs.c_str());
        // A connection that already exists counts as made.
        if (connected != 0 && connected != EEXIST) {
            return tl::unexpected("cannot connect " + ours + " to \"" + theirs + "\"");
        }
    }
    return host;
}

JackHost::~JackHost() {
    if (client_ != nullptr) {
        // The callback uses the renderer and the unit, so the client must end before them. With
        // the server gone there is nothing to deactivate, but the client handle is still closed.
        if (active_ && !serverGone_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (renderer_) renderer_->stop();
    if (unit_ && unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
    // The program ends right after this: the link's stop (its entry removed, "bye" to the
    // phones) must have run by then.
    const auto link = waitsForLink_ && unit_ ? unit_->link().shared_from_this() : nullptr;
    // `link` is an owner of its own, so it outlives the unit and the controller released here and
    // can still be waited on.
    unit_.reset();
    controller_.reset();
    // Waits two seconds at most, and the teardown ends whatever the outcome.
    if (link) (void)link->waitUntilStopped(std::chrono::seconds(2));
}

std::string JackHost::portName(const std::string& shortName) const {
    // Asks JACK for the client name, as the server may have altered the requested one to make it
    // unique.
    return std::string(jack_get_client_name(client_)) + ":" + shortName;
}

Position positionFromJack(const jack_position_t& position, jack_transport_state_t state) {
    Position p;
    p.frame = static_cast<double>(jack_nframes_t{position.frame});
    p.speed = state == JackTransportRolling ? 1.0 : 0.0;
    // The tick test keeps the division below from dividing by zero.
    if ((position.valid & JackPositionBBT) != 0 && position.ticks_per_beat > 0) {
        p.bar = position.bar - 1;  // JACK counts bars and beats from 1
        // Bar 3, beat 2, tick 960 of 1920 becomes bar 2 with 1.5 beats.
        p.barBeat = (position.beat - 1) + position.tick / position.ticks_per_beat;
        p.beatsPerBar = static_cast<double>(position.beats_per_bar);
        const auto unit = static_cast<double>(position.beat_type);
        // Tested before the cast, since converting NaN or a huge value to an integer is undefined;
        // out of range, the beat unit stays absent.
        if (unit >= 1 && unit <= 1024) p.beatUnit = static_cast<std::int64_t>(unit);
        p.beatsPerMinute = double{position.beats_per_minute};
    }
    return p;
}

void JackHost::readTransport() {
    jack_position_t position{};
    const auto state = jack_transport_query(client_, &position);
    const auto p = positionFromJack(position, state);
    // `apply` keeps the old value of an absent field, so without this the last master's tempo and
    // beat would run on. Frame and speed still come through below.
    if (!p.bar) transport_->forgetMusical();
    transport_->apply(p);
}

int JackHost::process(jack_nframes_t frames, void* self) {
    auto& host = *static_cast<JackHost*>(self);
    for (std::size_t c = 0; c < 2; ++c) {
        // Fetched anew each cycle, because JACK does not promise the same buffer the next time.
        host.inputBuffers_[c] =
            static_cast<const float*>(jack_port_get_buffer(host.inputs_[c], frames));
        host.outputBuffers_[c] =
            static_cast<float*>(jack_port_get_buffer(host.outputs_[c], frames));
    }
    host.readTransport();
    host.renderer_->render(host.inputBuffers_.data(), host.outputBuffers_.data(), frames);
    return 0;
}

void JackHost::shutdown(jack_status_t, const char*, void* self) {
    auto& host = *static_cast<JackHost*>(self);
    // Set before the callback, so whoever it wakes already finds `serverGone` true.
    host.serverGone_ = true;
    if (host.options_.onServerGone) host.options_.onServerGone();
}

}  // namespace KaldroHosts
