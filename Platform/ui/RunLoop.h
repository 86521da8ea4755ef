#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Platform::UI {

class RunLoop;

// A repeating timer on a run loop; invalidating it stops it for good.
class RunLoopTimer {
  public:
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }

  private:
    friend class RunLoop;
    double interval_ = 0;
    double next_ = 0;
    bool valid_ = true;
    std::function<void()> block_;
};

// The main thread's run loop, as a host gives it to a plug-in: repeating timers, blocks posted
// from any thread, and descriptors to watch (an X11 connection). Nothing runs by itself: a
// program calls `run`, a plug-in host's idle callback calls `runOnce`. Time comes from `clock`
// (seconds, monotonic), so tests step it. Blocks and timers run on the thread that runs it.
class RunLoop {
  public:
    using Clock = std::function<double()>;

    explicit RunLoop(Clock clock = steadySeconds);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    // The process's main run loop.
    static RunLoop& main();
    static double steadySeconds();

    // First fires `interval` after now; a late timer skips what it missed, as a run loop's does.
    std::shared_ptr<RunLoopTimer> scheduleRepeating(double interval, std::function<void()> block);
    // Any thread.
    void async(std::function<void()> block);
    void watch(int fd, std::function<void()> onReadable);
    void unwatch(int fd);

    // Runs the posted blocks and the timers that are due, once each; the seconds until the
    // next timer, if any.
    std::optional<double> runOnce();
    // Runs until `stop`, or until `seconds` have passed: waits on the watched descriptors and
    // the next timer in between.
    void run(std::optional<double> seconds = std::nullopt);
    void stop();  // any thread

    double now() const { return clock_(); }

  private:
    Clock clock_;
    std::vector<std::shared_ptr<RunLoopTimer>> timers_;
    std::map<int, std::function<void()>> watched_;
    std::mutex lock_;
    std::vector<std::function<void()>> posted_;  // guarded by lock_
    bool stopping_ = false;                      // guarded by lock_
    int wake_[2] = {-1, -1};                     // a pipe that ends a wait when a block arrives
};

}  // namespace Platform::UI
