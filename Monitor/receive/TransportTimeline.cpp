/*
 * Translates stream positions into song positions from a sorted list of anchors. An anchor holds
 * from its own stream position until the next one, so lookups search for the first later anchor
 * and step back one. Splitting a block into segments repeats that search at each boundary. The
 * lookups rely on the strict stream order that insertion keeps.
 */
#include "Monitor/receive/TransportTimeline.h"

#include <algorithm>

namespace Monitor {

void TransportTimeline::add(const Anchor& anchor) {
    // Searching from the end: anchors arrive mostly in stream order.
    auto place = anchors_.end();
    while (place != anchors_.begin() && std::prev(place)->stream > anchor.stream) --place;
    if (place != anchors_.begin() && std::prev(place)->stream == anchor.stream) {
        std::prev(place)->song = anchor.song;
        std::prev(place)->isPlaying = anchor.isPlaying;
        return;
    }
    anchors_.insert(place, anchor);
    // Drops from the front, so a late anchor older than a full list is itself removed at once.
    if (anchors_.size() > maxAnchors) {
        anchors_.erase(anchors_.begin(),
                       anchors_.begin() + static_cast<long>(anchors_.size() - maxAnchors));
    }
}

std::optional<std::int64_t> TransportTimeline::song(std::uint64_t stream) const {
    const auto after =
        std::upper_bound(anchors_.begin(), anchors_.end(), stream,
                         [](std::uint64_t s, const Anchor& a) { return s < a.stream; });
    if (after == anchors_.begin()) return std::nullopt;
    const auto& anchor = *std::prev(after);
    if (!anchor.isPlaying) return std::nullopt;
    // An anchor at stream 1000 with song 4800 puts stream 1500 at song 5300.
    return anchor.song + static_cast<std::int64_t>(stream - anchor.stream);
}

std::vector<TransportTimeline::Segment> TransportTimeline::segments(std::uint64_t start,
                                                                    std::int64_t frames) const {
    std::vector<Segment> out;
    if (frames <= 0) return out;
    const auto end = start + static_cast<std::uint64_t>(frames);
    auto position = start;
    while (position < end) {
        const auto next =
            std::upper_bound(anchors_.begin(), anchors_.end(), position,
                             [](std::uint64_t s, const Anchor& a) { return s < a.stream; });
        // The next anchor lies strictly after position, so each round advances. With one playing
        // anchor at stream 1000 and song 0, 300 frames from 900 give 100 frames without a song
        // position, then 200 from song 0.
        const auto boundary = next == anchors_.end() ? end : std::min(next->stream, end);
        out.push_back({static_cast<std::int64_t>(position - start),
                       static_cast<std::int64_t>(boundary - position), song(position)});
        position = boundary;
    }
    return out;
}

void TransportTimeline::prune(std::uint64_t stream) {
    const auto after =
        std::upper_bound(anchors_.begin(), anchors_.end(), stream,
                         [](std::uint64_t s, const Anchor& a) { return s < a.stream; });
    if (after == anchors_.begin()) return;
    // Keeps the anchor in force at this position, since later lookups still count from it.
    anchors_.erase(anchors_.begin(), std::prev(after));
}

}  // namespace Monitor
