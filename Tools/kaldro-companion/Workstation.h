#pragma once

#include <optional>

#include "Monitor/control/ControlRecords.h"

namespace KaldroCompanion {

// The workstation the companion drives: the JACK transport in the program, a script in tests.
// Called on the companion's queue only.
class Workstation {
  public:
    using Outcome = Monitor::TransportResult::Outcome;

    virtual ~Workstation() = default;
    // Carries out a phone's command; the outcome says truthfully what happened.
    virtual Outcome carryOut(const Monitor::TransportCommand& command) = 0;
    // What the workstation knows of the song; absent when it knows nothing. Never invented.
    virtual std::optional<Monitor::SongInfo> song() = 0;
};

}  // namespace KaldroCompanion
