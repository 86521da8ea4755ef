#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Monitor {

// When the render thread will next have published into the capture ring, as its last cycles
// went, so that the send thread sleeps until then instead of polling: the render thread gives
// no signal (it makes no system call).
//
// Design: the cycle is the smallest step the ring's position took over the last few
// publishes (a cycle missed while asleep shows up as a double step, which must not become the
// cycle). The next publish is predicted on that grid; the thread wakes a margin after it. A
// publish seen on that first wake moves the grid a little earlier each cycle; one not seen yet
// means the grid is late or the host is: the thread then polls briefly, and the publish it
// finds resets the grid to when it came. So it wakes about once a cycle, at most `margin` +
// `pollInterval` after each publish; every `probeEvery` cycles it also looks halfway through
// one, to find a cycle that has shrunk. A host that stops rendering is polled ever more slowly,
// up to `idleInterval`. Before any cycle is known it polls every `pollUnknown`.
//
// A plain value on the send thread; time is passed in.
class RenderCadence {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Duration = std::chrono::nanoseconds;

    static constexpr Duration margin = std::chrono::microseconds(200);
    static constexpr Duration pollInterval = std::chrono::microseconds(250);
    static constexpr Duration pollUnknown = std::chrono::milliseconds(1);
    static constexpr Duration idleInterval = std::chrono::milliseconds(5);
    static constexpr Duration creep = std::chrono::microseconds(20);
    static constexpr Duration mergeWindow = std::chrono::microseconds(500);
    static constexpr Duration minimumSleep = std::chrono::microseconds(50);
    static constexpr Duration longestSleep = std::chrono::milliseconds(100);  // > any cycle
    static constexpr int stepHistory = 16;
    static constexpr int probeEvery = 16;  // cycles between two looks halfway through one

    RenderCadence(std::uint64_t written, std::uint32_t sampleRate, Time now);

    // The ring's position as read at `now`.
    void saw(std::uint64_t written, Time now);
    // How long to sleep at `now` before the ring may hold frames up to `wanted`.
    Duration wait(std::uint64_t wanted, Time now) const;

    // The cycle, in frames (absent until two publishes were seen).
    std::optional<std::uint64_t> cycleFrames() const;

  private:
    Duration framesToDuration(std::uint64_t frames) const;

    std::uint64_t seen_;
    Time seenAt_;                  // when `seen_` was first read
    Time stepStartedAt_;           // when the latest step's first piece was seen
    Time lastLook_;                // the last time the position was read
    std::optional<Time> next_;     // the predicted time of the next publish
    bool late_ = false;            // woke after the prediction and found nothing
    std::optional<Time> probeAt_;  // a look halfway through this cycle, now and then
    int probeCountdown_ = probeEvery;
    std::uint64_t steps_[stepHistory] = {};
    int stepCount_ = 0, stepIndex_ = 0;
    std::uint64_t cycleFrames_ = 0;  // the smallest of `steps_`, once there is one
    Duration cycle_{0};              // that many frames' time
    double rate_;
};

}  // namespace Monitor
