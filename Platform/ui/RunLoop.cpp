/*
 * Runs posted blocks and timers in runOnce(), which run() alternates with a poll over the wake
 * pipe and the watched descriptors. async() and stop() change their state under the lock and then
 * write a byte to the pipe, so a call from another thread ends the poll. Timers and watched
 * descriptors are used without the lock and belong to the loop's own thread.
 */
#include "Platform/ui/RunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Platform::UI {

RunLoop::RunLoop(Clock clock) : clock_(std::move(clock)) {
    // Non-blocking at both ends: a full pipe cannot stall a poster, and the draining read ends
    // once the pipe is empty.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

RunLoop::~RunLoop() {
    for (const int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

RunLoop& RunLoop::main() {
    // Leaked on purpose: plug-ins may still post to it while the process exits.
    static auto* loop = new RunLoop();
    return *loop;
}

double RunLoop::steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// First fires one interval from now. The loop holds its own reference, so dropping the result does
// not stop the timer. The interval must be above zero, as runOnce() divides by it.
std::shared_ptr<RunLoopTimer> RunLoop::scheduleRepeating(double interval,
                                                         std::function<void()> block) {
    auto timer = std::make_shared<RunLoopTimer>();
    timer->interval_ = interval;
    timer->next_ = clock_() + interval;
    timer->block_ = std::move(block);
    timers_.push_back(timer);
    return timer;
}

void RunLoop::async(std::function<void()> block) {
    {
        std::lock_guard guard(lock_);
        posted_.push_back(std::move(block));
    }
    if (wake_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
    }
}

void RunLoop::watch(int fd, std::function<void()> onReadable) {
    watched_[fd] = std::move(onReadable);
}

void RunLoop::unwatch(int fd) {
    watched_.erase(fd);
}

std::optional<double> RunLoop::runOnce() {
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard guard(lock_);
        // Blocks run without the lock, so they may call async() themselves; what they post waits
        // for the next pass.
        blocks.swap(posted_);
    }
    for (auto& block : blocks) block();

    std::erase_if(timers_, [](const auto& t) { return !t->isValid(); });
    const double now = clock_();
    // A copy: a timer's block may schedule or invalidate timers.
    const auto due = timers_;
    for (const auto& timer : due) {
        if (!timer->isValid() || timer->next_ > now) continue;
        // Late timers fire once and keep their rhythm: due at 10 with interval 1, at 12.5 two
        // firings are skipped and the next is 13.
        const double missed = std::floor((now - timer->next_) / timer->interval_);
        timer->next_ += (missed + 1) * timer->interval_;
        timer->block_();
    }
    std::erase_if(timers_, [](const auto& t) { return !t->isValid(); });
    std::optional<double> next;
    for (const auto& timer : timers_) {
        const double wait = std::max(0.0, timer->next_ - clock_());
        next = next ? std::min(*next, wait) : wait;
    }
    return next;
}

void RunLoop::run(std::optional<double> seconds) {
    const double until = seconds ? clock_() + *seconds : 0;
    {
        std::lock_guard guard(lock_);
        stopping_ = false;
    }
    while (true) {
        const auto next = runOnce();
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
        }
        double wait = next.value_or(1.0);
        if (seconds) {
            const double left = until - clock_();
            if (left <= 0) return;
            wait = std::min(wait, left);
        }
        std::vector<pollfd> fds;
        if (wake_[0] >= 0) fds.push_back({wake_[0], POLLIN, 0});
        for (const auto& [fd, handler] : watched_) fds.push_back({fd, POLLIN, 0});
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the timer is due.
        const int ms = static_cast<int>(std::ceil(wait * 1000));
        if (::poll(fds.data(), fds.size(), ms) <= 0) continue;
        for (const auto& entry : fds) {
            if (!(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (entry.fd == wake_[0]) {
                char drain[64];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            } else if (const auto found = watched_.find(entry.fd); found != watched_.end()) {
                // Looked up afresh because an earlier handler may have unwatched it, and copied
                // because a handler may unwatch itself while running.
                auto handler = found->second;
                handler();
            }
        }
    }
}

void RunLoop::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (wake_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
    }
}

}  // namespace Platform::UI
