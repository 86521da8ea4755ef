#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Monitor/audio/TransportEvent.h"
#include "Monitor/audio/TransportTapWriter.h"

namespace Monitor {

// Carries the host's transport state out of the render thread without locks.
//
// The render thread records every cycle through a `TransportTapWriter`. Cycles in which the
// transport jumped (flags changed, or the song position did not continue) become events in a
// single-producer single-consumer queue of 64 slots; a full queue drops the event and counts
// it. The state at the end of the latest cycle is kept in a sequence-counter snapshot.
// One reader (the link controller's queue) calls `drain` and `latest`; `droppedEvents` may be
// read from anywhere.
class TransportTap {
  public:
    static constexpr std::uint64_t capacity = 64;
    static constexpr std::size_t eventWords = 6;

    TransportTap();
    TransportTap(const TransportTap&) = delete;
    TransportTap& operator=(const TransportTap&) = delete;

    TransportTapWriter writer();

    // The queued events in recording order; consumes them. Reader only.
    std::vector<TransportEvent> drain();

    // The state at the end of the latest cycle; absent before the first record, or if eight
    // attempts all met a write in progress. Reader only.
    std::optional<TransportEvent> latest() const;

    std::uint64_t droppedEvents() const;

  private:
    std::unique_ptr<std::uint64_t[]> events_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counters_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> writerState_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> snapshot_;
};

}  // namespace Monitor
