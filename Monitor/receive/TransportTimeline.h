#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Monitor {

// Maps stream positions to song positions from the transport messages' anchors, so that every
// pulled frame knows where in the song it belongs. A plain value on the receiver's queue.
class TransportTimeline {
  public:
    static constexpr std::size_t maxAnchors = 512;

    struct Anchor {
        std::uint64_t stream = 0;
        std::int64_t song = 0;
        bool isPlaying = false;
        friend bool operator==(const Anchor&, const Anchor&) = default;
    };
    struct Segment {
        std::int64_t offset = 0;
        std::int64_t count = 0;
        std::optional<std::int64_t> song;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    // Inserts by stream position (replacing an anchor at the same position); keeps the newest 512.
    void add(const Anchor& anchor);
    // The song position at stream position `stream`: absent before the first anchor or while
    // the transport stood still.
    std::optional<std::int64_t> song(std::uint64_t stream) const;
    // [start, start + frames) split at every anchor inside it.
    std::vector<Segment> segments(std::uint64_t start, std::int64_t frames) const;
    // Drops the anchors before the last one at or before `stream`.
    void prune(std::uint64_t stream);

    const std::vector<Anchor>& anchors() const { return anchors_; }

  private:
    std::vector<Anchor> anchors_;  // sorted by stream, distinct
};

}  // namespace Monitor
