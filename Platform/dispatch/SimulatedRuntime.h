#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Platform/dispatch/DispatchRuntime.h"

namespace Platform {

// Virtual time on the calling thread, for tests. Nothing runs by itself: `runUntilIdle` runs
// every block that is due, `advance` moves the clocks forward and runs what falls due on the
// way, in deadline order (submission order among equal deadlines). Components run here exactly
// as they run on threads, only deterministically and without waiting: a 120 s time-out costs
// microseconds. One thread only.
class SimulatedRuntime final : public DispatchRuntime {
  public:
    // The monotonic clock starts at 1 s, the wall clock at `wallStart`.
    explicit SimulatedRuntime(double wallStart = 1'800'000'000.0);
    ~SimulatedRuntime() override;
    SimulatedRuntime(const SimulatedRuntime&) = delete;
    SimulatedRuntime& operator=(const SimulatedRuntime&) = delete;

    std::shared_ptr<DispatchQueue> makeQueue(std::string label) override;
    DispatchTime now() const override;
    double wallNow() const override;

    // Runs every block due now, including those they submit; the number run.
    std::size_t runUntilIdle();
    // Moves both clocks forward by `by`, running each block when its deadline comes.
    void advance(std::chrono::nanoseconds by);
    void advance(double seconds);
    // From inside a block: the block takes `duration`, so the clocks move on and whatever
    // falls due meanwhile runs late, as behind a slow block on a real queue.
    void elapse(std::chrono::nanoseconds duration);
    // The wall clock jumps by `seconds` (either way), as when the system's time is set; the
    // monotonic clock and every deadline stay where they are.
    void stepWallClock(double seconds);
    // Blocks waiting, due or not (cancelled delayed blocks count until their deadline).
    std::size_t pendingCount() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace Platform
