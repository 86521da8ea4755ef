#include "Monitor/receive/JitterBuffer.h"

#include <algorithm>
#include <cmath>

#include "Platform/foundation/Precondition.h"

namespace Monitor {

namespace {

// A packet without channels counts as empty, which also avoids a division by zero. 960 samples in
// 2 channels are 480 frames.
std::int64_t framesOf(const AudioPacket& packet) {
    return packet.channels == 0
               ? 0
               : static_cast<std::int64_t>(packet.samples.size() / packet.channels);
}

std::uint64_t endOf(const AudioPacket& packet) {
    return packet.samplePosition + static_cast<std::uint64_t>(framesOf(packet));
}

// Milliseconds to frames, halves away from zero; a value that cannot be a frame count stops
// the program.
std::int64_t framesFor(double value) {
    const double rounded = std::round(value);
    // The bound lies just under 2^63, about 9.22e18, beyond which the cast below would be
    // undefined.
    Platform::precondition(std::isfinite(rounded) && std::fabs(rounded) < 9.2e18,
                           "JitterBuffer: a duration that is not a frame count");
    return static_cast<std::int64_t>(rounded);
}

// Keeps the order across the wrap: 2 against 4294967295 gives 3. This holds while the two numbers
// are less than 2^31 apart.
std::int32_t signedDifference(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);  // wrapping 32-bit difference, read as signed
}

}  // namespace

JitterBuffer::Config JitterBuffer::Config::fromMilliseconds(
    double targetLatencyMs, double sampleRate, double maxLatencyMs, std::int64_t maxNackAttempts,
    std::optional<double> trimSlackMs, double trimWindowMs, double crossfadeMs) {
    auto frames = [&](double ms) { return framesFor(ms / 1000 * sampleRate); };
    Config config;
    // At 48000 Hz, 40 ms become 1920 frames. The maximum stays at least one frame above the
    // target, so 20 ms as the maximum would give 1921 here.
    config.targetLatencyFrames = std::max<std::int64_t>(frames(targetLatencyMs), 1);
    config.maxLatencyFrames = std::max(frames(maxLatencyMs), config.targetLatencyFrames + 1);
    config.nack.maxAttempts = maxNackAttempts;
    if (trimSlackMs) config.trimSlackFrames = std::max<std::int64_t>(frames(*trimSlackMs), 0);
    config.trimWindowFrames = frames(trimWindowMs);
    config.crossfadeFrames = framesFor(sampleRate * (crossfadeMs / 1000));
    return config;
}

// Bounds the figures again, since a Config can also be filled in directly. Without a maximum, a
// target of 1920 frames gives 7680.
JitterBuffer::JitterBuffer(const Config& config)
    : targetLatencyFrames_(config.targetLatencyFrames),
      maxLatencyFrames_(std::max(config.maxLatencyFrames.value_or(4 * config.targetLatencyFrames),
                                 config.targetLatencyFrames + 1)),
      trimSlackFrames_(config.trimSlackFrames ? std::optional<std::int64_t>(std::max<std::int64_t>(
                                                    *config.trimSlackFrames, 0))
                                              : std::nullopt),
      trimWindowFrames_(std::max<std::int64_t>(config.trimWindowFrames, 1)),
      crossfadeFrames_(std::max<std::int64_t>(config.crossfadeFrames, 0)),
      nacks_(config.nack) {
    Platform::precondition(config.targetLatencyFrames > 0,
                           "JitterBuffer: the target latency must be positive");
}

std::map<std::uint32_t, std::int64_t> JitterBuffer::missing() const {
    std::map<std::uint32_t, std::int64_t> attempts;
    for (const auto& [sequence, entry] : nacks_.missing())
        attempts.emplace(sequence, entry.attempts);
    return attempts;
}

void JitterBuffer::noteArrival(const AudioPacket& packet, double now) {
    // Another stream's sequence numbers have nothing to do with those tracked here. Before the
    // first insert no stream is known, and the packet is passed on.
    if (streamID_ && packet.streamID != *streamID_) return;
    nacks_.arrived(packet.sequence, packet.flags.contains(AudioPacket::Flags::retransmit), now);
}

void JitterBuffer::reset() {
    state_ = State::buffering;
    streamID_.reset();
    sampleRate_.reset();
    channels_.reset();
    readPosition_.reset();
    playedUpTo_.reset();
    pulledSincePlaying_ = false;
    leadInUntil_.reset();
    gaps_.clear();
    packets_.clear();
    highestSequence_.reset();
    highestPacketPosition_ = 0;
    nacks_.clear();
    trimWindowPulled_ = 0;
    trimWindowMinAhead_ = noMinimum;
    pendingTrim_ = 0;
    pendingDrop_ = 0;
}

void JitterBuffer::dropAhead(std::int64_t frames) {
    if (state_ == State::playing && frames > 0) pendingDrop_ += frames;
}

bool JitterBuffer::placeStart(std::uint64_t position) {
    if (state_ != State::playing || !readPosition_ || pulledSincePlaying_) return false;
    if (position >= *readPosition_) {
        removePacketsEndingBy(position);
        leadInUntil_.reset();
    } else {
        leadInUntil_ = *readPosition_;
    }
    readPosition_ = position;
    return true;
}

// The map is keyed by position, so finding a sequence number means looking through the held
// packets.
bool JitterBuffer::holdsSequence(std::uint32_t sequence) const {
    return std::any_of(packets_.begin(), packets_.end(),
                       [&](const auto& held) { return held.second.sequence == sequence; });
}

JitterBuffer::InsertResult JitterBuffer::insert(AudioPacket packet) {
    auto result = InsertResult::accepted;
    if (streamID_ && (packet.streamID != *streamID_ || packet.sampleRate != *sampleRate_ ||
                      std::int64_t{packet.channels} != *channels_)) {
        reset();
        result = InsertResult::restarted;
    }
    streamID_ = packet.streamID;
    sampleRate_ = packet.sampleRate;
    channels_ = packet.channels;

    const auto reference = readPosition_ ? readPosition_ : playedUpTo_;
    if (reference && endOf(packet) <= *reference) {
        nacks_.forget(packet.sequence);
        return InsertResult::late;
    }
    if (packets_.contains(packet.samplePosition)) return InsertResult::duplicate;

    const auto frames = framesOf(packet);
    framesPerPacket_ = frames == 0 ? 1 : frames;
    nacks_.forget(packet.sequence);
    const auto sequence = packet.sequence;
    const auto position = packet.samplePosition;
    packets_.emplace(position, std::move(packet));

    if (!highestSequence_) {
        highestSequence_ = sequence;
        highestPacketPosition_ = position;
    } else {
        const auto d = signedDifference(sequence, *highestSequence_);
        if (d >= 1 && d <= 1025) {
            for (std::uint32_t s = *highestSequence_ + 1; s != sequence; ++s) {
                if (!holdsSequence(s)) nacks_.add(s);
            }
        }
        if (d >= 1) {
            highestSequence_ = sequence;
            highestPacketPosition_ = position;
        }
    }

    if (state_ == State::buffering && bufferedFrames() >= targetLatencyFrames_) {
        state_ = State::playing;
        readPosition_ = packets_.begin()->first;
        pulledSincePlaying_ = false;
        leadInUntil_.reset();
    }
    return result;
}

// Packets are ordered by start and may differ in length, so the last one need not end furthest.
std::optional<std::uint64_t> JitterBuffer::maxEnd() const {
    std::optional<std::uint64_t> end;
    for (const auto& [position, packet] : packets_) {
        const auto e = endOf(packet);
        if (!end || e > *end) end = e;
    }
    return end;
}

// Measures the span from the read position, or from the earliest packet while there is none, to
// the furthest end. Holes count: packets over 0 to 480 and 960 to 1440 give 1440 frames.
std::int64_t JitterBuffer::bufferedFrames() const {
    const auto end = maxEnd();
    if (!end) return 0;
    const auto base = readPosition_ ? *readPosition_ : packets_.begin()->first;
    return base >= *end ? 0 : static_cast<std::int64_t>(*end - base);
}

// Changes nothing in the buffer, so pull can render both the old and the new side of a jump.
// Frames no packet covers stay silent and unfilled, and where packets overlap, the one with the
// later start is written last and wins.
void JitterBuffer::render(std::uint64_t position, std::int64_t frames, std::int64_t outChannels,
                          std::vector<float>& out, std::vector<bool>& filled) const {
    out.assign(static_cast<std::size_t>(frames * outChannels), 0.0f);
    filled.assign(static_cast<std::size_t>(frames), false);
    const auto end = position + static_cast<std::uint64_t>(frames);
    for (const auto& [start, packet] : packets_) {
        if (start >= end) break;  // keyed by start: nothing later overlaps
        const std::int64_t channels = packet.channels;
        if (channels < 1) continue;
        const auto from = std::max(start, position);
        const auto to = std::min(endOf(packet), end);
        for (auto f = from; f < to; ++f) {
            const auto outFrame = static_cast<std::size_t>(f - position);
            const auto inFrame = static_cast<std::size_t>(f - start);
            for (std::int64_t k = 0; k < outChannels; ++k) {
                // Output channels beyond the packet's own repeat its last one, so mono reaches
                // both sides of a stereo block.
                const auto source = static_cast<std::size_t>(std::min(k, channels - 1));
                out[outFrame * static_cast<std::size_t>(outChannels) +
                    static_cast<std::size_t>(k)] =
                    packet.samples[inFrame * static_cast<std::size_t>(channels) + source];
            }
            filled[outFrame] = true;
        }
    }
}

// A packet that reaches past the position stays, because its tail is still to be played.
void JitterBuffer::removePacketsEndingBy(std::uint64_t position) {
    std::erase_if(packets_, [&](const auto& held) { return endOf(held.second) <= position; });
}

// Gaps that touch are joined, so a hole that spans several pulls makes one record. Beyond the
// limit the oldest records go first.
void JitterBuffer::recordGap(std::uint64_t start, std::uint64_t end) {
    if (!gaps_.empty() && gaps_.back().end == start) {
        gaps_.back().end = end;
        return;
    }
    gaps_.push_back({start, end});
    while (gaps_.size() > maxGapRecords) gaps_.pop_front();
}

// Watches the lowest fill over a window of pulled frames, so a short burst causes no trim. With a
// target of 1920, a slack of 480 and a minimum of 2880, the minimum exceeds 2400 and the next pull
// is asked to drop 960 frames.
void JitterBuffer::updateTrimWindow(std::int64_t ahead, std::int64_t pulled) {
    if (!trimSlackFrames_) return;
    trimWindowMinAhead_ = std::min(trimWindowMinAhead_, ahead);
    trimWindowPulled_ += pulled;
    if (trimWindowPulled_ < trimWindowFrames_) return;
    if (targetLatencyFrames_ + *trimSlackFrames_ < trimWindowMinAhead_) {
        pendingTrim_ = trimWindowMinAhead_ - targetLatencyFrames_;
    }
    trimWindowPulled_ = 0;
    trimWindowMinAhead_ = noMinimum;
}

JitterBuffer::Pulled JitterBuffer::pull(std::int64_t frames) {
    if (frames <= 0) return {};
    const std::int64_t outChannels = channels_.value_or(2);
    if (state_ != State::playing || !readPosition_) {
        return {std::vector<float>(static_cast<std::size_t>(frames * outChannels), 0.0f),
                {0, frames, 0, 0}};
    }
    auto position = *readPosition_;
    const auto end = maxEnd();
    const std::int64_t ahead =
        end && *end > position ? static_cast<std::int64_t>(*end - position) : 0;

    std::int64_t skipped = 0, trimmed = 0, drop = 0;
    if (maxLatencyFrames_ < ahead) {
        skipped = ahead - targetLatencyFrames_;
        drop = skipped;
    } else if (pendingDrop_ > 0) {
        // Asked for by the owner: as much as leaves this pull whole.
        trimmed = std::max<std::int64_t>(0, std::min(pendingDrop_, ahead - frames));
        drop = trimmed;
    } else if (pendingTrim_ > 0) {
        trimmed = std::min(pendingTrim_, ahead - targetLatencyFrames_);
        if (trimmed < 1) trimmed = 0;
        drop = trimmed;
    }
    pendingTrim_ = 0;
    pendingDrop_ = 0;

    std::vector<float> old;
    std::vector<bool> oldFilled;
    std::int64_t oldFrames = 0;
    if (drop > 0) {
        if (crossfadeFrames_ >= 1) {
            oldFrames = std::min(frames, crossfadeFrames_);
            render(position, oldFrames, outChannels, old, oldFilled);
        }
        position += static_cast<std::uint64_t>(drop);
        removePacketsEndingBy(position);
        trimWindowPulled_ = 0;
        trimWindowMinAhead_ = noMinimum;
    }

    Pulled pulled;
    std::vector<bool> filled;
    render(position, frames, outChannels, pulled.samples, filled);

    if (oldFrames > 0) {
        const auto length = std::min(oldFrames, frames);
        for (std::int64_t j = 0; j < length; ++j) {
            const auto index = static_cast<std::size_t>(j);
            if (!oldFilled[index] || !filled[index]) continue;
            const float w = static_cast<float>(j + 1) / static_cast<float>(length + 1);
            for (std::int64_t k = 0; k < outChannels; ++k) {
                const auto sample =
                    index * static_cast<std::size_t>(outChannels) + static_cast<std::size_t>(k);
                pulled.samples[sample] = old[sample] * (1 - w) + pulled.samples[sample] * w;
            }
        }
    }

    const auto maxEndNow = maxEnd().value_or(position);
    bool ranDry = false;
    for (std::int64_t i = 0; i < frames;) {
        if (filled[static_cast<std::size_t>(i)]) {
            ++i;
            continue;
        }
        std::int64_t k = i;
        while (k < frames && !filled[static_cast<std::size_t>(k)]) ++k;
        auto runStart = position + static_cast<std::uint64_t>(i);
        const auto runEnd = position + static_cast<std::uint64_t>(k);
        // The silence placed before a start's first packet is neither a gap nor a wait.
        if (leadInUntil_ && runStart < *leadInUntil_) {
            runStart = std::min(runEnd, *leadInUntil_);
            if (runStart == runEnd) {
                i = k;
                continue;
            }
        }
        if (runStart < maxEndNow) {
            const auto gapEnd = std::min(runEnd, maxEndNow);
            pulled.report.gapFrames += static_cast<std::int64_t>(gapEnd - runStart);
            recordGap(runStart, gapEnd);
            if (runEnd > maxEndNow) {
                pulled.report.waitingFrames += static_cast<std::int64_t>(runEnd - maxEndNow);
                ranDry = true;
            }
        } else {
            pulled.report.waitingFrames += static_cast<std::int64_t>(runEnd - runStart);
            ranDry = true;
        }
        i = k;
    }

    const auto next = position + static_cast<std::uint64_t>(frames);
    pulledSincePlaying_ = true;
    if (leadInUntil_ && next >= *leadInUntil_) leadInUntil_.reset();
    removePacketsEndingBy(next);
    playedUpTo_ = next;
    if (!ranDry) {
        readPosition_ = next;
        if (drop == 0) updateTrimWindow(ahead, frames);
    } else {
        if (packets_.empty()) {
            state_ = State::buffering;
            readPosition_.reset();
            nacks_.clear();
        } else {
            readPosition_ = next;
        }
        trimWindowPulled_ = 0;
        trimWindowMinAhead_ = noMinimum;
    }
    pulled.report.skippedFrames = skipped;
    pulled.report.trimmedFrames = trimmed;
    return pulled;
}

std::vector<std::uint32_t> JitterBuffer::nackRequests(std::int64_t limit, double now) {
    if (!highestSequence_ || limit < 1) return {};
    const auto highest = *highestSequence_;
    std::vector<std::uint32_t> order;
    order.reserve(nacks_.missing().size());
    for (const auto& [sequence, entry] : nacks_.missing()) order.push_back(sequence);
    // Sorts by distance from the highest number, not by value, so that oldest first survives the
    // wrap: with 1 as the highest, 4294967295 comes before 0.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return signedDifference(a, highest) < signedDifference(b, highest);
    });
    const auto perPacket = static_cast<std::uint64_t>(framesPerPacket_);
    const double rate = sampleRate_ && *sampleRate_ > 0 ? *sampleRate_ : 48000.0;
    // Estimates where a missing packet starts, assuming equal lengths, and from that the seconds
    // until it is needed. With 103 the highest at position 9600 and 480 frames a packet, 101
    // starts at 8640; read from 7680 at 48000 Hz, that leaves 0.02 s.
    return nacks_.requests(limit, now, order, [&](std::uint32_t sequence) -> std::optional<double> {
        // Unsigned arithmetic wraps like the positions themselves.
        const auto behind = static_cast<std::int64_t>(signedDifference(highest, sequence));
        const auto estimate =
            highestPacketPosition_ - static_cast<std::uint64_t>(behind) * perPacket;
        // After running dry, what was played before still cannot be played again.
        const auto reference = readPosition_ ? readPosition_ : playedUpTo_;
        // The packet's estimated end has been reached, so it gets no time at all: in the example
        // above, from position 9120 on.
        if (reference && *reference >= estimate + perPacket) return std::nullopt;
        // While buffering nothing is being read, so there is no deadline to work out.
        if (!readPosition_) return NackTracker::unknownTimeLeft;
        // Pulled when the read position reaches it: the ring takes it from there.
        return estimate > *readPosition_ ? static_cast<double>(estimate - *readPosition_) / rate
                                         : 0;
    });
}

}  // namespace Monitor
