#include "Monitor/audio/TransportTap.h"

#include <bit>

namespace Monitor {

namespace {

constexpr std::uint64_t playingBit = 1;
constexpr std::uint64_t cyclingBit = 2;
constexpr std::uint64_t recordingBit = 4;

constexpr std::size_t headIndex = 0;
constexpr std::size_t tailIndex = 1;

constexpr std::size_t recordedIndex = 0;
constexpr std::size_t expectedSongIndex = 1;
constexpr std::size_t lastFlagsIndex = 2;
constexpr std::size_t droppedIndex = 3;

constexpr std::size_t snapshotWords = 7;

template <std::size_t N>
std::unique_ptr<std::atomic<std::uint64_t>[]> zeroedAtomics() {
    auto words = std::make_unique<std::atomic<std::uint64_t>[]>(N);
    for (std::size_t i = 0; i < N; ++i) words[i].store(0, std::memory_order_relaxed);
    return words;
}

TransportEvent eventFrom(const std::uint64_t (&w)[TransportTap::eventWords]) {
    return TransportEvent{w[0],
                          std::bit_cast<std::int64_t>(w[1]),
                          (w[2] & playingBit) != 0,
                          (w[2] & cyclingBit) != 0,
                          (w[2] & recordingBit) != 0,
                          std::bit_cast<double>(w[3]),
                          std::bit_cast<std::int64_t>(w[4]),
                          std::bit_cast<std::int64_t>(w[5])};
}

}  // namespace

TransportTap::TransportTap()
    : events_(std::make_unique<std::uint64_t[]>(capacity * eventWords)),
      counters_(zeroedAtomics<2>()),
      writerState_(zeroedAtomics<4>()),
      snapshot_(zeroedAtomics<snapshotWords>()) {}

TransportTapWriter TransportTap::writer() {
    return TransportTapWriter{events_.get(), counters_.get(), writerState_.get(), snapshot_.get()};
}

void TransportTapWriter::record(std::uint64_t stream, std::int64_t song, bool isPlaying,
                                bool isCycling, bool isRecording, std::int64_t frames, double tempo,
                                std::int64_t numerator, std::int64_t denominator) const noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t flags = (isPlaying ? playingBit : 0) | (isCycling ? cyclingBit : 0) |
                                (isRecording ? recordingBit : 0);
    const auto songBits = std::bit_cast<std::uint64_t>(song);
    const bool due = state[recordedIndex].load(relaxed) == 0 ||
                     flags != state[lastFlagsIndex].load(relaxed) ||
                     songBits != state[expectedSongIndex].load(relaxed);
    if (due) {
        const auto head = counters[headIndex].load(relaxed);
        const auto tail = counters[tailIndex].load(std::memory_order_acquire);
        if (head - tail >= TransportTap::capacity) {
            state[droppedIndex].fetch_add(1, relaxed);
        } else {
            std::uint64_t* slot =
                events + (head % TransportTap::capacity) * TransportTap::eventWords;
            slot[0] = stream;
            slot[1] = songBits;
            slot[2] = flags;
            slot[3] = std::bit_cast<std::uint64_t>(tempo);
            slot[4] = std::bit_cast<std::uint64_t>(numerator);
            slot[5] = std::bit_cast<std::uint64_t>(denominator);
            counters[headIndex].store(head + 1, std::memory_order_release);
        }
    }
    // Unsigned sum: wraps instead of overflowing for positions no host reports.
    const auto expectedSong = isPlaying ? songBits + static_cast<std::uint64_t>(frames) : songBits;
    state[recordedIndex].store(1, relaxed);
    state[expectedSongIndex].store(expectedSong, relaxed);
    state[lastFlagsIndex].store(flags, relaxed);

    const auto sequence = snapshot[0].load(relaxed);
    snapshot[0].store(sequence + 1, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    snapshot[1].store(stream + static_cast<std::uint64_t>(frames), relaxed);
    snapshot[2].store(expectedSong, relaxed);
    snapshot[3].store(flags, relaxed);
    snapshot[4].store(std::bit_cast<std::uint64_t>(tempo), relaxed);
    snapshot[5].store(std::bit_cast<std::uint64_t>(numerator), relaxed);
    snapshot[6].store(std::bit_cast<std::uint64_t>(denominator), relaxed);
    snapshot[0].store(sequence + 2, std::memory_order_release);
}

std::vector<TransportEvent> TransportTap::drain() {
    const auto head = counters_[headIndex].load(std::memory_order_acquire);
    const auto tail = counters_[tailIndex].load(std::memory_order_relaxed);
    std::vector<TransportEvent> drained;
    drained.reserve(static_cast<std::size_t>(head - tail));
    for (auto index = tail; index != head; ++index) {
        const std::uint64_t* slot = events_.get() + (index % capacity) * eventWords;
        std::uint64_t words[eventWords];
        for (std::size_t i = 0; i < eventWords; ++i) words[i] = slot[i];
        drained.push_back(eventFrom(words));
    }
    counters_[tailIndex].store(head, std::memory_order_release);
    return drained;
}

std::optional<TransportEvent> TransportTap::latest() const {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto sequence = snapshot_[0].load(std::memory_order_acquire);
        if (sequence == 0) return std::nullopt;
        if (sequence % 2 == 1) continue;
        std::uint64_t words[eventWords];
        for (std::size_t i = 0; i < eventWords; ++i) {
            words[i] = snapshot_[i + 1].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (snapshot_[0].load(std::memory_order_relaxed) == sequence) return eventFrom(words);
    }
    return std::nullopt;
}

std::uint64_t TransportTap::droppedEvents() const {
    return writerState_[droppedIndex].load(std::memory_order_relaxed);
}

}  // namespace Monitor
