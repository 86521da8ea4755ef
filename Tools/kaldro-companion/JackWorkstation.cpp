/*
 * Turns transport commands into JACK calls and reads the stop position back, through one client
 * opened on demand. carryOut and song both start at client(), which drops a client whose server
 * went away, tries to open another and yields null when that fails. The shutdown callback only
 * raises gone_, so client_ is touched by the calling threads alone, and their calls must not
 * overlap.
 */
#include "JackWorkstation.h"

#include <jack/transport.h>

#include <cmath>

namespace KaldroCompanion {

Outcome jackOutcome(Action action, bool serverRunning) {
    switch (action) {
        case Action::play:
        case Action::stop:
        case Action::seek:
            // Without a server there is no workstation to move.
            return serverRunning ? Outcome::done : Outcome::logicNotRunning;
        case Action::overview:
        case Action::loop:
        case Action::loopOn:
        case Action::loopOff:
        case Action::solo:
        case Action::clearSolo:
            return Outcome::notApplied;
    }
    return Outcome::notApplied;
}

JackWorkstation::JackWorkstation(std::optional<std::string> server) : server_(std::move(server)) {}

JackWorkstation::~JackWorkstation() {
    close();
}

jack_client_t* JackWorkstation::client() {
    // The exchange clears the flag as it reads it, so one shutdown leads to one close and the
    // client opened next starts unmarked.
    if (gone_.exchange(false)) close();
    if (client_ != nullptr) return client_;
    jack_status_t status{};
    client_ = server_ ? jack_client_open("kaldro-companion",
                                         JackOptions(JackNoStartServer | JackServerName), &status,
                                         server_->c_str())
                      : jack_client_open("kaldro-companion", JackNoStartServer, &status);
    if (client_ == nullptr) return nullptr;
    // JACK wants its callbacks registered before the client is activated.
    jack_on_info_shutdown(client_, serverGone, this);
    // A failed activation closes the client, which nulls client_: the caller gets null and the
    // next call tries afresh.
    if (jack_activate(client_) != 0) close();
    return client_;
}

void JackWorkstation::close() {
    if (client_ == nullptr) return;
    jack_client_close(client_);
    client_ = nullptr;
}

void JackWorkstation::serverGone(jack_status_t, const char*, void* self) {
    static_cast<JackWorkstation*>(self)->gone_ = true;
}

Outcome JackWorkstation::carryOut(const Monitor::TransportCommand& command) {
    auto* jack = client();
    const auto outcome = jackOutcome(command.action, jack != nullptr);
    if (outcome != Outcome::done) return outcome;
    switch (command.action) {
        case Action::play:
            jack_transport_start(jack);
            break;
        case Action::stop:
            jack_transport_stop(jack);
            break;
        case Action::seek: {
            const double seconds = command.seconds.value_or(0);
            const double frames = std::round(seconds * jack_get_sample_rate(jack));
            // Checked before the cast, since converting NaN, a negative or a value above the
            // 32-bit maximum is undefined. At 48000 Hz, 2.5 seconds becomes frame 120000.
            if (!std::isfinite(frames) || frames < 0 || frames > 4294967295.0) {
                return Outcome::notApplied;
            }
            if (jack_transport_locate(jack, static_cast<jack_nframes_t>(frames)) != 0) {
                return Outcome::notApplied;
            }
            break;
        }
        default:
            break;
    }
    return Outcome::done;
}

std::optional<Monitor::SongInfo> JackWorkstation::song() {
    auto* jack = client();
    if (jack == nullptr) return std::nullopt;
    jack_position_t position{};
    const auto state = jack_transport_query(jack, &position);
    // Only while a timebase master keeps a song in bars and beats is there a song to speak of.
    if ((position.valid & JackPositionBBT) == 0 || position.frame_rate == 0) return std::nullopt;
    Monitor::SongInfo song;
    // A rolling transport yields a SongInfo without stoppedSeconds, which is not the same as no
    // song. Stopped at frame 96000 with 48000 frames per second, it is 2.0.
    if (state == JackTransportStopped) {
        song.stoppedSeconds = static_cast<double>(jack_nframes_t{position.frame}) /
                              static_cast<double>(jack_nframes_t{position.frame_rate});
    }
    return song;
}

}  // namespace KaldroCompanion
