#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TinyFileSystem.h"

namespace KALDROMonitorAU {

// One seeded run of faults against a link controller on virtual time: four phones that come
// and go on the simulated network, a fake companion, a registry on a tiny file system, and a
// render thread played by the schedule that writes samples which say which ring frame they
// are. The audio sender runs its own threads as in the plug-in, on sockets kept in memory.
//
// Each step is drawn from the seed: time passing (with or without rendering), phones
// connecting, leaving, reset, stalled, left half-open or losing their path, phones' commands,
// the companion crashing, restarting or hanging, the registry's file system full or freed, the
// wall clock stepping, the unit activated or deactivated, the link's queue stalled. After every
// step the invariants are checked; the first one broken ends the run.
//
// The control side reproduces exactly from the seed; the audio threads' timing does not, so the
// audio invariants hold for any timing rather than for one.
class LinkFaultSchedule {
  public:
    struct Outcome {
        std::string log;                       // the steps taken, one per line
        std::optional<std::string> violation;  // the first invariant broken
        std::uint64_t packetsChecked = 0;
        std::uint64_t commandsChecked = 0;
    };

    // Its registry lives in a folder of `fileSystem`, removed when the run is over.
    LinkFaultSchedule(std::uint64_t seed, TestSupport::TinyFileSystem& fileSystem);
    ~LinkFaultSchedule();
    LinkFaultSchedule(const LinkFaultSchedule&) = delete;
    LinkFaultSchedule& operator=(const LinkFaultSchedule&) = delete;

    // `steps` steps, then the unit goes away and the last invariants are checked.
    Outcome run(int steps);

    // For the checker's own tests: the next audio check finds a datagram sealed for one phone
    // arriving at another (when two are listening).
    void crossOneDatagram();
    // For the checker's own tests: the link's answers to commands stop reaching the phones.
    void swallowResults();

    struct World;

  private:
    std::unique_ptr<World> world_;
};

}  // namespace KALDROMonitorAU
