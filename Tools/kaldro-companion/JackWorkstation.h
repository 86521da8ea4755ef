#pragma once

#include <jack/jack.h>

#include <atomic>
#include <optional>
#include <string>

#include "Workstation.h"

namespace KaldroCompanion {

using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;

// What an action comes to on JACK's transport, in one table: play, stop and seek move it while a
// server runs; JACK has no loop range, solo or overview, so those are never applied.
Outcome jackOutcome(Action action, bool serverRunning);

// The JACK transport as the workstation: a client without ports, opened when needed and opened
// again after the server went away. Phones' commands start, stop and locate it; while a timebase
// master gives bars and beats, what JACK knows of the song is the stop position.
class JackWorkstation final : public Workstation {
  public:
    // `server`: absent for JACK's default server.
    explicit JackWorkstation(std::optional<std::string> server);
    ~JackWorkstation() override;
    JackWorkstation(const JackWorkstation&) = delete;
    JackWorkstation& operator=(const JackWorkstation&) = delete;

    Outcome carryOut(const Monitor::TransportCommand& command) override;
    std::optional<Monitor::SongInfo> song() override;

  private:
    jack_client_t* client();
    void close();
    static void serverGone(jack_status_t, const char*, void* self);

    std::optional<std::string> server_;
    jack_client_t* client_ = nullptr;
    std::atomic<bool> gone_{false};  // set on JACK's thread
};

}  // namespace KaldroCompanion
