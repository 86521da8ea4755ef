/*
 * Checks the jitter buffer one rule at a time by feeding it hand-built packets and pulling frames
 * out of it. Each sample's value is computed from its stream position and channel, so a pulled
 * sample shows which frame was played, and a zero can only be silence. A case configures a buffer,
 * inserts packets in a chosen order, pulls blocks, then compares reports, states, read positions
 * and samples with figures worked out by hand. Inserts and pulls change what later calls return,
 * so the order of statements within a case matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Monitor/receive/JitterBuffer.h"

using Monitor::AudioPacket;
using Monitor::JitterBuffer;
using Result = JitterBuffer::InsertResult;
using State = JitterBuffer::State;

namespace {

// Left and right get neighbouring values: frame 256 gives 513 on channel 0 and 514 on channel 1.
// The largest value is 1000003, which a float holds exactly, so tests can compare with plain
// equality.
float sampleAt(std::uint64_t frame, std::uint64_t channel) {
    return static_cast<float>(((frame * 2 + channel) % 1000003) + 1);  // never 0: silence shows
}

// Packet `sequence` of a stream of `frames`-frame packets: position = sequence × frames.
AudioPacket packet(std::uint32_t sequence, std::int64_t frames = 128, std::uint32_t stream = 1,
                   std::uint8_t channels = 2, std::uint32_t rate = 48000) {
    AudioPacket p;
    p.channels = channels;
    p.sampleRate = rate;
    p.streamID = stream;
    p.sequence = sequence;
    // Widened to 64 bits before multiplying, so that a high sequence number does not wrap the
    // position.
    p.samplePosition = std::uint64_t{sequence} * static_cast<std::uint64_t>(frames);
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::uint64_t c = 0; c < channels; ++c) {
            p.samples.push_back(sampleAt(p.samplePosition + static_cast<std::uint64_t>(f), c));
        }
    }
    return p;
}

// The defaults keep other mechanisms out of a test: no slack means no trimming, and a crossfade of
// 0 makes a skip a hard cut whose samples match the sent ones exactly. The limit of 3 NACK
// attempts is fixed here, and NackRequests counts on it.
JitterBuffer buffer(std::int64_t target = 480, std::optional<std::int64_t> max = std::nullopt,
                    std::optional<std::int64_t> slack = std::nullopt, std::int64_t window = 4800,
                    std::int64_t crossfade = 0) {
    JitterBuffer::Config config;
    config.targetLatencyFrames = target;
    config.maxLatencyFrames = max;
    config.nack.maxAttempts = 3;
    config.trimSlackFrames = slack;
    config.trimWindowFrames = window;
    config.crossfadeFrames = crossfade;
    return JitterBuffer(config);
}

}  // namespace

TEST(JitterBuffer, Initialisers) {
    // At 48 frames per millisecond, 10 ms is 480 frames, 2.5 ms is 120, 100 ms is 4800 and 1.5 ms
    // is 72. The 5 ms maximum would be 240, below the target, so it is raised.
    const auto b = JitterBuffer::fromMilliseconds(10, 48000, 5, 4, 2.5, 100, 1.5);
    EXPECT_EQ(b.targetLatencyFrames(), 480);
    EXPECT_EQ(b.maxLatencyFrames(), 481);  // at least target + 1
    EXPECT_EQ(b.maxNackAttempts(), 4);
    EXPECT_EQ(b.trimSlackFrames(), 120);
    EXPECT_EQ(b.trimWindowFrames(), 4800);
    EXPECT_EQ(b.crossfadeFrames(), 72);
    const auto rounded =
        JitterBuffer::fromMilliseconds(0.0104166, 48000, 1, 1, std::nullopt, 0, -1);
    EXPECT_EQ(rounded.targetLatencyFrames(), 1);  // 0.4999… rounds to 0, then at least 1
    EXPECT_FALSE(rounded.trimSlackFrames());
    EXPECT_EQ(rounded.trimWindowFrames(), 1);
    EXPECT_EQ(rounded.crossfadeFrames(), 0);
    EXPECT_EQ(JitterBuffer::fromMilliseconds(1, 1500, 1, 1, {}, 1, 1).targetLatencyFrames(),
              2);  // 1.5 → 2

    // With no maximum given, the buffer takes four times the target. A negative slack becomes 0,
    // which is still a slack, unlike nullopt, which stays absent.
    const auto frames = buffer(100, std::nullopt, -5, 0, -3);
    EXPECT_EQ(frames.maxLatencyFrames(), 400);
    EXPECT_EQ(frames.trimSlackFrames(), 0);
    EXPECT_EQ(frames.trimWindowFrames(), 1);
    EXPECT_EQ(frames.crossfadeFrames(), 0);
    EXPECT_EQ(buffer(100, 50).maxLatencyFrames(), 101);
}

TEST(JitterBuffer, InsertClassification) {
    auto b = buffer();
    EXPECT_EQ(b.insert(packet(0)), Result::accepted);
    // Same position under a new sequence number: the position decides what is a duplicate.
    auto twin = packet(0);
    twin.sequence = 99;
    EXPECT_EQ(b.insert(twin), Result::duplicate);
    // A restart drops what was held but keeps the packet that caused it, hence 128 buffered frames
    // below and not 256. The next two inserts each change one more property of the stream.
    EXPECT_EQ(b.insert(packet(1, 128, 2)), Result::restarted);  // another stream
    EXPECT_EQ(b.streamID(), 2u);
    EXPECT_EQ(b.bufferedFrames(), 128);
    EXPECT_EQ(b.insert(packet(2, 128, 2, 1)), Result::restarted);         // another channel count
    EXPECT_EQ(b.insert(packet(3, 128, 2, 1, 44100)), Result::restarted);  // another rate
    EXPECT_EQ(b.insert(packet(4, 128, 2, 1, 44100)), Result::accepted);
}

TEST(JitterBuffer, PlaybackStartsOnceTheSpanReachesTheTarget) {
    auto b = buffer(480);
    // The spans are 128, 256 and 384 frames, all short of 480. Playback then begins at the oldest
    // packet, 10 × 128 = 1280.
    for (const std::uint32_t s : {10u, 11u, 12u}) {
        b.insert(packet(s));
        EXPECT_EQ(b.state(), State::buffering);
    }
    b.insert(packet(13));  // 512 ≥ 480
    EXPECT_EQ(b.state(), State::playing);
    EXPECT_EQ(b.readPosition(), 1280u);

    // The span runs from the oldest start, 2560, to the newest end, 3072. Only 256 frames are
    // really held, so lost packets do not delay the start.
    auto holes = buffer(480);
    holes.insert(packet(20));
    holes.insert(packet(23));  // a span of 512 with holes inside
    EXPECT_EQ(holes.state(), State::playing);
    EXPECT_EQ(holes.readPosition(), 2560u);
}

TEST(JitterBuffer, LatePacketsAndMissingSequences) {
    // A target of one packet starts playback at the first insert, so the pull below moves the read
    // position by a whole block.
    auto b = buffer(128);
    b.insert(packet(5));  // plays from 640
    b.insert(packet(8));  // 6, 7 missing
    EXPECT_EQ(b.missing(), (std::map<std::uint32_t, std::int64_t>{{6, 0}, {7, 0}}));
    b.pull(128);                                       // read position 768
    EXPECT_EQ(b.insert(packet(5)), Result::late);      // [640, 768) ends at the read position
    EXPECT_EQ(b.insert(packet(6)), Result::accepted);  // [768, 896)
    EXPECT_EQ(b.missing(), (std::map<std::uint32_t, std::int64_t>{{7, 0}}));

    struct Case {
        std::vector<std::uint32_t> sequences;
        std::vector<std::uint32_t> missing;
    };
    // Distances between sequence numbers are taken modulo 2^32, so 1 comes two after 4294967295
    // and only 0 is missing between them.
    const Case cases[] = {
        {{10, 13}, {11, 12}},    {{10, 2000}, {}},  // a jump of 1026 or more adds nothing
        {{10, 1035}, {}},  // 1025 is still a gap of 1024 entries, counted below
        {{4294967295u, 1}, {0}}, {{13, 10}, {}},  // older: nothing
    };
    for (const auto& c : cases) {
        auto fresh = buffer(1 << 20);  // never starts playing
        for (const auto s : c.sequences) fresh.insert(packet(s, 1));
        std::vector<std::uint32_t> missing;
        for (const auto& [s, attempts] : fresh.missing()) missing.push_back(s);
        // The row for 1035 leaves its list empty to spare writing out 11 to 1034, so only the
        // count is compared.
        if (c.sequences[1] == 1035) {
            EXPECT_EQ(missing.size(), 1024u);
        } else {
            EXPECT_EQ(missing, c.missing) << c.sequences[0] << "→" << c.sequences[1];
        }
    }
}

TEST(JitterBuffer, NackRequests) {
    // The huge target keeps the buffer from playing, so no block expires and the attempt count
    // alone decides what is requested.
    auto b = buffer(1 << 20);
    b.insert(packet(10));
    b.insert(packet(13));
    // Only a returned number uses up an attempt. After this call 11 has one and 12 has none, which
    // is why 11 runs out a call earlier than 12.
    EXPECT_EQ(b.nackRequests(1), std::vector<std::uint32_t>{11});
    EXPECT_EQ(b.nackRequests(64), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(b.nackRequests(64), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(b.nackRequests(64), std::vector<std::uint32_t>{12});  // 11 reached 3 attempts
    EXPECT_TRUE(b.nackRequests(64).empty());
    EXPECT_EQ(b.missing().size(), 2u);  // kept, not requested
    EXPECT_TRUE(b.nackRequests(0).empty());

    // Oldest first across the wrap of the sequence numbers (positions go on counting).
    auto wrap = buffer(1 << 20);
    // packet() derives the position from the sequence number and would jump back at the wrap, so
    // here the two are given separately.
    auto at = [](std::uint32_t sequence, std::uint64_t position) {
        auto p = packet(0, 1);
        p.sequence = sequence;
        p.samplePosition = position;
        return p;
    };
    wrap.insert(at(4294967290u, 100));
    wrap.insert(at(4294967294u, 104));
    wrap.insert(at(1, 107));
    // Ordered by age, not by value: 0 is the smallest number but the newest gap, so it comes last.
    EXPECT_EQ(wrap.nackRequests(64),
              (std::vector<std::uint32_t>{4294967291u, 4294967292u, 4294967293u, 4294967295u, 0}));

    // A block that can no longer play leaves missing() altogether, unlike one that has merely used
    // up its attempts.
    auto played = buffer(128);
    played.insert(packet(1));
    played.insert(packet(3));  // 2 missing; plays from 128
    played.pull(256);          // read position 384: block 2 ([256, 384)) can no longer play
    EXPECT_TRUE(played.nackRequests(64).empty());
    EXPECT_TRUE(played.missing().empty());
}

TEST(JitterBuffer, GapsWaitingAndReturnToBuffering) {
    auto b = buffer(384);
    b.insert(packet(0));
    b.insert(packet(2));  // span 384: playing, block 1 lost
    const auto first = b.pull(384);
    // The report's first two figures are gap and waiting frames. Silence with a later packet
    // behind it is a gap; silence past the newest packet is waiting.
    EXPECT_EQ(first.report, (JitterBuffer::PullReport{128, 0, 0, 0}));
    EXPECT_EQ(b.gaps(), (std::deque<JitterBuffer::Gap>{{128, 256}}));
    EXPECT_EQ(first.samples[0], sampleAt(0, 0));
    // Samples are interleaved, so frame 128 starts at index 2 × 128 and its right channel is one
    // further.
    EXPECT_EQ(first.samples[2 * 128], 0.0f);
    EXPECT_EQ(first.samples[2 * 256 + 1], sampleAt(256, 1));
    EXPECT_EQ(b.readPosition(), 384u);

    const auto dry = b.pull(100);  // nothing left: waiting, back to buffering
    EXPECT_EQ(dry.report, (JitterBuffer::PullReport{0, 100, 0, 0}));
    EXPECT_EQ(b.state(), State::buffering);
    EXPECT_FALSE(b.readPosition());
    // The buffer remembers how far it played even though readPosition() is now empty, so old audio
    // cannot be heard twice.
    EXPECT_EQ(b.insert(packet(2)), Result::late);  // played already

    auto partial = buffer(128);
    partial.insert(packet(0));
    // Running out partway through a pull is enough to return to buffering within that same call.
    const auto half = partial.pull(200);  // 128 from the packet, 72 beyond it
    EXPECT_EQ(half.report, (JitterBuffer::PullReport{0, 72, 0, 0}));
    EXPECT_EQ(partial.state(), State::buffering);
}

TEST(JitterBuffer, GapRecordsMergeAndAreCapped) {
    auto b = buffer(1, 1 << 20);
    b.insert(packet(0, 10));
    b.insert(packet(3, 10));  // hole [10, 30)
    b.pull(20);               // [0, 20): gap [10, 20)
    b.pull(10);               // [20, 30): gap [20, 30), merged
    EXPECT_EQ(b.gaps(), (std::deque<JitterBuffer::Gap>{{10, 30}}));

    // The holes are frames 1, 3, … 2001, which makes 1001 separate gaps. One more than the cap of
    // 1000, so {1, 2} is dropped.
    auto many = buffer(1, 1 << 20);
    for (std::uint32_t i = 0; i <= 2002; i += 2) many.insert(packet(i, 1));  // every other frame
    many.pull(2003);
    ASSERT_EQ(many.gaps().size(), 1000u);
    EXPECT_EQ(many.gaps().front(), (JitterBuffer::Gap{3, 4}));  // the oldest went
    EXPECT_EQ(many.gaps().back(), (JitterBuffer::Gap{2001, 2002}));
}

// Being exactly at the maximum is allowed; one frame more skips down to the target, not just to
// the maximum. With 1025 ahead, 769 are skipped and 256 remain.
TEST(JitterBuffer, SkipBeyondTheMaximumLatency) {
    for (const bool oneMore : {false, true}) {
        auto b = buffer(256, 1024);
        for (std::uint32_t s = 0; s < 8; ++s) b.insert(packet(s));  // 1024 frames ahead
        if (oneMore) {
            AudioPacket tail = packet(0, 1);
            tail.sequence = 8;
            tail.samplePosition = 1024;  // ahead = 1025 = maxLatencyFrames + 1
            b.insert(tail);
        }
        const auto pulled = b.pull(128);
        EXPECT_EQ(pulled.report.skippedFrames, oneMore ? 1025 - 256 : 0);
        EXPECT_EQ(b.readPosition(), oneMore ? 769u + 128u : 128u);
        EXPECT_EQ(pulled.samples[0], sampleAt(oneMore ? 769 : 0, 0));
    }
}

TEST(JitterBuffer, CrossfadeAcrossASkip) {
    auto b = buffer(256, 1024, std::nullopt, 4800, 4);
    for (std::uint32_t s = 0; s < 9; ++s) b.insert(packet(s));  // 1152 ahead: skip 896
    const auto pulled = b.pull(8);
    EXPECT_EQ(pulled.report.skippedFrames, 896);
    for (std::size_t j = 0; j < 8; ++j) {
        const float fresh = sampleAt(896 + j, 0);
        float expected = fresh;
        if (j < 4) {
            // Dividing by the length plus one means neither side has weight 0 or 1 inside the
            // fade. For j = 0 the old frame's 1 and the new frame's 1793 mix to about 359.4. The
            // comparison is exact, so this must keep the same float arithmetic as the buffer.
            const float w = static_cast<float>(j + 1) / 5.0f;  // weights 1/5 … 4/5
            expected = sampleAt(j, 0) * (1 - w) + fresh * w;
        }
        EXPECT_EQ(pulled.samples[2 * j], expected) << j;
    }
}

TEST(JitterBuffer, TrimAfterAWindowAboveTargetPlusSlack) {
    auto b = buffer(256, 4096, 64, 256, 0);
    for (std::uint32_t s = 0; s < 12; ++s) b.insert(packet(s));  // 1536 buffered
    // Window of 256 pulled frames: ahead was 1536 then 1408; the minimum 1408 > 256 + 64.
    EXPECT_EQ(b.pull(128).report.trimmedFrames, 0);
    // This pull completes the window, but the trim waits for the next one.
    EXPECT_EQ(b.pull(128).report.trimmedFrames, 0);
    // The smaller bound, 1280 − 256 = 1024, wins over 1152, so the trim never cuts below the
    // target. Reading resumes at 256 + 1024 = 1280.
    const auto trimmed = b.pull(128);  // ahead now 1280: trim min(1408 − 256, 1280 − 256)
    EXPECT_EQ(trimmed.report.trimmedFrames, 1024);
    EXPECT_EQ(trimmed.samples[0], sampleAt(256 + 1024, 0));
    EXPECT_EQ(b.pull(128).report.trimmedFrames, 0);

    auto untrimmed = buffer(256, 4096, std::nullopt, 256, 0);  // no slack: never trims
    for (std::uint32_t s = 0; s < 12; ++s) untrimmed.insert(packet(s));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(untrimmed.pull(128).report.trimmedFrames, 0);
}

TEST(JitterBuffer, PullsBeforePlayingAndMonoPackets) {
    auto b = buffer(256);
    const auto waiting = b.pull(64);
    EXPECT_EQ(waiting.samples.size(), 128u);  // two channels before any packet
    EXPECT_EQ(waiting.report, (JitterBuffer::PullReport{0, 64, 0, 0}));
    EXPECT_TRUE(b.pull(0).samples.empty());

    // One packet of 256 frames reaches the target at once. With a single channel, index 1 is the
    // second frame; in stereo it would be the right side of the first.
    b.insert(packet(0, 256, 1, 1));
    const auto mono = b.pull(4);
    ASSERT_EQ(mono.samples.size(), 4u);  // the stream's own channel count
    EXPECT_EQ(mono.samples[1], sampleAt(1, 0));
}
