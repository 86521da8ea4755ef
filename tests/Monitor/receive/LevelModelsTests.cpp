/*
 * Feeds small blocks of known levels to the models behind level display and checks the numbers
 * that come back. LevelAccumulator turns interleaved samples into bins of peak, RMS and gap mark
 * and hands finished bins to a callback, while LevelHistory keeps a bounded run of such bins.
 * SongWaveform files its bins by song position, so hearing a passage again replaces what was
 * there. TransportTimeline maps stream positions to song positions through anchors. Within a test
 * the calls build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Monitor/receive/LevelHistory.h"
#include "Monitor/receive/SongWaveform.h"
#include "Monitor/receive/TransportTimeline.h"

using Monitor::LevelBin;
using Monitor::SongWaveform;
using Monitor::TransportTimeline;

TEST(LevelHistory, KeepsTheNewestBins) {
    Monitor::LevelHistory history(3);
    const LevelBin a{0.1f, 0, false}, b{0.2f, 0, false}, c{0.3f, 0, true}, d{0.4f, 0, false};
    // Four bins go into room for three, so a drops out; last returns what is left with the oldest
    // first.
    for (const auto& bin : {a, b, c, d}) history.append(bin);
    EXPECT_EQ(history.last(10), (std::vector<LevelBin>{b, c, d}));
    EXPECT_EQ(history.last(2), (std::vector<LevelBin>{c, d}));
    EXPECT_TRUE(history.last(0).empty());
    EXPECT_TRUE(history.last(-1).empty());
    history.removeAll();
    EXPECT_TRUE(history.last(3).empty());
    // A capacity of 0 is raised to 1.
    EXPECT_EQ(Monitor::LevelHistory(0).capacity(), 1);
}

TEST(LevelAccumulator, BinsSpanBlocksAndCarryTheGapMark) {
    Monitor::LevelAccumulator accumulator(4);
    std::vector<LevelBin> bins;
    const auto keep = [&](const LevelBin& bin) { bins.push_back(bin); };
    const float first[] = {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f};  // 3 stereo frames
    const float second[] = {-1.0f, 0, 0, 0, 0, 0};
    accumulator.add(first, 3, 2, false, keep);
    EXPECT_TRUE(bins.empty());
    accumulator.add(second, 3, 2, true, keep);  // completes the bin, starts another
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0].peak, 1.0f);
    // The 4-frame stereo bin holds eight samples: six of 0.5 or -0.5 from the first block, then -1
    // and 0 from the second. The mean square is (1.5 + 1) / 8 = 0.3125.
    EXPECT_FLOAT_EQ(bins[0].rms, static_cast<float>(std::sqrt((6 * 0.25 + 1.0) / 8.0)));
    EXPECT_TRUE(bins[0].hadGap);
    // Two frames of the second block are still waiting in the open bin, so two more complete it.
    accumulator.add(first, 2, 2, false, keep);
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_TRUE(bins[1].hadGap);  // its first frames came from the pull with a gap
    accumulator.add(first, 3, 2, false, keep);
    accumulator.add(first, 1, 2, false, keep);
    ASSERT_EQ(bins.size(), 3u);
    EXPECT_FALSE(bins[2].hadGap);  // the mark went with the bin it belonged to
}

TEST(SongWaveform, BinsAndPasses) {
    SongWaveform waveform(48000, 10);
    // A second is cut into 20 bins: 48000 / 20 = 2400 frames, and 10 seconds make 200 bins. At a
    // rate of 10 a bin would be half a frame, so its size is held at one.
    EXPECT_EQ(waveform.binFrames(), 2400);
    EXPECT_EQ(waveform.maxBins(), 200);
    EXPECT_EQ(SongWaveform(10, 1).binFrames(), 1);

    std::vector<float> loud(2 * 4800, 0.5f), quiet(2 * 4800, 0.25f);
    waveform.add(0, loud.data(), loud.size(), 2, 0, 4800, false);
    auto columns = waveform.columns(2, 4800);
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]->peak, 0.5f);
    EXPECT_EQ(waveform.heardEnd(), 4800);

    waveform.add(0, quiet.data(), quiet.size(), 2, 0, 4800, true);  // heard again: a new pass
    columns = waveform.columns(2, 4800);
    // The pass had reached 4800, so going back to 0 begins another. Had the levels been merged,
    // the peak would still be 0.5.
    EXPECT_EQ(columns[0]->peak, 0.25f);
    EXPECT_TRUE(columns[0]->hadGap);

    waveform.add(4800, loud.data(), loud.size(), 2, 0, 4800, false);  // continuous: same pass
    // 9600 frames are four bins, one to a column: the first two from the quiet pass, the last two
    // from this block.
    columns = waveform.columns(4, 9600);
    EXPECT_EQ(columns[0]->peak, 0.25f);
    EXPECT_EQ(columns[3]->peak, 0.5f);
    EXPECT_FALSE(columns[3]->hadGap);

    SongWaveform early(48000, 10);
    std::vector<float> block(2 * 3000, 1.0f);
    early.add(-1000, block.data(), block.size(), 2, 0, 3000, false);  // only the last 2000 frames
    EXPECT_EQ(early.heardEnd(), 2000);
    early.add(10 * 48000 - 100, block.data(), block.size(), 2, 0, 3000, false);  // past the end
    // The block would run to 482900, but the song ends at 480000.
    EXPECT_EQ(early.heardEnd(), 10 * 48000);

    SongWaveform ignored(48000, 10);
    // 4000 stereo frames need 8000 samples and the buffer holds 6000. The block is refused whole,
    // not cut short.
    ignored.add(0, block.data(), block.size(), 2, 0, 4000, false);  // the buffer is too short
    ignored.add(0, block.data(), block.size(), 2, -1, 10, false);
    EXPECT_EQ(ignored.heardEnd(), 0);
    // The offset of 1000 skips frames in the buffer without moving the song position, so 2000
    // frames placed at 0 end at 2000. 1000 + 2000 just reaches the end of the buffer, which is
    // allowed.
    ignored.add(0, block.data(), block.size(), 2, 1000, 2000, false);
    EXPECT_EQ(ignored.heardEnd(), 2000);
    ignored.reset();
    EXPECT_EQ(ignored.heardEnd(), 0);
    EXPECT_FALSE(ignored.columns(1, 2400)[0]);
}

TEST(SongWaveform, ContinuousBlocksAccumulateInOnePass) {
    SongWaveform waveform(48000, 10);
    std::vector<float> loud(2 * 1200, 0.5f), quiet(2 * 1200, 0.25f);
    waveform.add(0, loud.data(), loud.size(), 2, 0, 1200, false);
    waveform.add(1200, quiet.data(), quiet.size(), 2, 0, 1200, false);  // same bin, continuous
    auto bin = waveform.columns(1, 2400)[0];
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->peak, 0.5f);  // both blocks in the bin
    // Each block fills half of the 2400-frame bin, so their squares weigh the same.
    EXPECT_FLOAT_EQ(bin->rms, static_cast<float>(std::sqrt((0.25 + 0.0625) / 2)));
    // The pass had reached 2400, so a block at 1200 breaks it. Bin 0 starts over and loses its
    // loud first half as well, not just the frames heard again.
    waveform.add(1200, quiet.data(), quiet.size(), 2, 0, 1200, false);  // not continuous: new pass
    bin = waveform.columns(1, 2400)[0];
    EXPECT_EQ(bin->peak, 0.25f);
}

TEST(SongWaveform, Columns) {
    SongWaveform waveform(48000, 10);
    std::vector<float> samples(2 * 2400, 0.5f);
    waveform.add(0, samples.data(), samples.size(), 2, 0, 2400, false);  // bin 0 only
    const auto four = waveform.columns(4, 4800);  // 2 bins: [0,1), [0,1), [1,2), [1,2)
    ASSERT_EQ(four.size(), 4u);
    EXPECT_TRUE(four[0] && four[1]);
    // An unheard bin comes back absent, not as a level of zero.
    EXPECT_FALSE(four[2] || four[3]);
    EXPECT_FLOAT_EQ(four[0]->rms, 0.5f);
    EXPECT_TRUE(waveform.columns(0, 4800).empty());
    EXPECT_TRUE(waveform.columns(2, 0).empty());

    const auto range = waveform.columns(2, -2400, 2400);  // clamped to [0, 2400)
    ASSERT_EQ(range.size(), 2u);
    EXPECT_TRUE(range[0]);
    // An empty range gives no columns, but one that lies wholly outside the song still gives as
    // many as were asked for, with nothing in them.
    EXPECT_TRUE(waveform.columns(2, 100, 100).empty());
    const auto negative = waveform.columns(2, -5000, -100);  // both clamp to 0: all absent
    EXPECT_EQ(negative.size(), 2u);
    EXPECT_FALSE(negative[0] || negative[1]);
    const auto beyond = waveform.columns(3, 1000000000, 1000000001);
    EXPECT_EQ(beyond.size(), 3u);
    EXPECT_FALSE(beyond[0]);
}

TEST(TransportTimeline, AnchorsSegmentsAndPruning) {
    TransportTimeline timeline;
    // An anchor ties a stream position to a song position and holds until the next one: stream
    // 1500 is 500 past this anchor, so song 5500. After the stopped anchor at 2000, and before the
    // first, there is no song position.
    timeline.add({1000, 5000, true});
    timeline.add({2000, 0, false});
    EXPECT_EQ(timeline.song(1500), 5500);
    EXPECT_FALSE(timeline.song(2500));
    EXPECT_FALSE(timeline.song(500));
    // A segment is an offset into the span, a length and a song position. Stream 1500 to 2500 is
    // split at the anchor at 2000.
    EXPECT_EQ(timeline.segments(1500, 1000),
              (std::vector<TransportTimeline::Segment>{{0, 500, 5500}, {500, 500, std::nullopt}}));
    EXPECT_EQ(timeline.segments(0, 1500), (std::vector<TransportTimeline::Segment>{
                                              {0, 1000, std::nullopt}, {1000, 500, 5000}}));
    EXPECT_TRUE(timeline.segments(0, 0).empty());

    timeline.add({500, 1, true});
    // The anchor at 1000 stays although it lies before 1500, because it still decides the song
    // position there. The one at 500 no longer matters.
    timeline.prune(1500);
    EXPECT_EQ(timeline.anchors(),
              (std::vector<TransportTimeline::Anchor>{{1000, 5000, true}, {2000, 0, false}}));
    timeline.prune(10);  // no anchor at or before: nothing changes
    EXPECT_EQ(timeline.anchors().size(), 2u);

    timeline.add({2000, 7, true});  // same stream: replaced, not added
    EXPECT_EQ(timeline.anchors().size(), 2u);
    EXPECT_EQ(timeline.song(2001), 8);

    TransportTimeline full;
    // The 513 anchors pass the limit of 512 by one, so the oldest, at stream 0, is dropped and 10
    // comes first.
    for (std::uint64_t i = 0; i < 513; ++i) full.add({i * 10, 0, true});
    EXPECT_EQ(full.anchors().size(), 512u);
    EXPECT_EQ(full.anchors().front().stream, 10u);
}
