#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "ListenSession.h"

namespace KaldroListen {

// When the next periodic report is due. It keeps its cadence, but a process that was stopped
// and continued reports once and goes on from then, rather than once for every period missed.
class ReportSchedule {
  public:
    using Clock = std::chrono::steady_clock;
    ReportSchedule(Clock::duration period, Clock::time_point start)
        : period_(period), next_(start) {}
    bool due(Clock::time_point now) {
        if (now < next_) return false;
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        return true;
    }
    // Whole milliseconds until the next report, rounded up so a wait that long finds it due.
    std::chrono::milliseconds untilDue(Clock::time_point now) const {
        if (now >= next_) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(next_ - now);
    }

  private:
    Clock::duration period_;
    Clock::time_point next_;
};

// What the user sees: the pairing code large, then a live view redrawn in place (levels,
// transport, buffer, packet counts), or with `json` one statistics object per line. Any
// thread: the session's events arrive on its queue while the main thread redraws.
class Display {
  public:
    // `terminal`: standard output is one, so the live view may be redrawn in place with its
    // escapes; otherwise (a pipe, a file) it is plain lines.
    Display(bool json, bool terminal) : json_(json), terminal_(terminal) {}
    bool redrawsInPlace() const { return terminal_ && !json_; }
    // The levels of the last frame shown.
    std::pair<float, float> lastPeaks() const {
        std::lock_guard guard(lock_);
        return lastPeaks_;
    }

    void connecting(const std::string& where);
    void showCode(const std::string& code);
    void connected(bool resumed, std::int64_t securityVersion);
    void note(const std::string& line);
    // What became of a command: one line, or one JSON object.
    void commandResult(Monitor::TransportCommand::Action action,
                       Monitor::TransportResult::Outcome outcome);
    static std::string outcomeText(Monitor::TransportResult::Outcome outcome);
    // The recording goes on in a new file, and why.
    void recordingFile(const std::string& path, const std::string& why);
    // `peaks`: of what was played since the last frame, per side.
    void frame(const ListenSession::View& view, std::pair<float, float> peaks);
    void bye();
    // The statistics object of `--json` (empty before the stream is known).
    static std::string statsJSON(const ListenSession::View& view, std::pair<float, float> peaks);
    bool isPairing() const {
        std::lock_guard guard(lock_);
        return pairing_;
    }

    // "██████░░░░" for a level in dBFS over −60 … 0.
    static std::string bar(double decibels, int width);
    // Bars and beats of a song position, when tempo and metre are known: "12:3".
    static std::optional<std::string> barsAndBeats(const Monitor::Transport& transport,
                                                   std::uint32_t sampleRate);

  private:
    void clearLive();  // lock held
    mutable std::mutex lock_;
    const bool json_;
    const bool terminal_;
    std::pair<float, float> lastPeaks_{0, 0};  // guarded by lock_
    bool pairing_ = false;                     // guarded by lock_
    int liveLines_ = 0;                        // guarded by lock_
};

}  // namespace KaldroListen
