#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Monitor/control/Overview.h"
#include "Monitor/control/OverviewBuilder.h"

using Monitor::LevelBin;
using Monitor::Overview;
using Monitor::OverviewBuilder;

namespace {

Overview overviewOf(std::vector<std::uint8_t> peaks, std::vector<std::uint8_t> rms,
                    double startSeconds = 0, double binSeconds = 0.5) {
    Overview o;
    o.startSeconds = startSeconds;
    o.binSeconds = binSeconds;
    o.peaks = std::move(peaks);
    o.rms = std::move(rms);
    return o;
}

std::string repeatedLetter(const char* letter, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += letter;
    return text;
}

}  // namespace

TEST(Overview, Validity) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto base = [] { return overviewOf({1, 2, 3}, {1, 2, 3}); };
    struct Case {
        const char* name;
        Overview overview;
        bool valid;
    };
    auto with = [&](auto change) {
        auto o = base();
        change(o);
        return o;
    };
    const Case cases[] = {
        {"plain", base(), true},
        {"15000 bins",
         overviewOf(std::vector<std::uint8_t>(15000), std::vector<std::uint8_t>(15000)), true},
        {"15001 bins",
         overviewOf(std::vector<std::uint8_t>(15001), std::vector<std::uint8_t>(15001)), false},
        {"no bins", overviewOf({}, {}), false},
        {"100 peaks, 99 rms",
         overviewOf(std::vector<std::uint8_t>(100), std::vector<std::uint8_t>(99)), false},
        {"binSeconds 0.001", with([](Overview& o) { o.binSeconds = 0.001; }), false},
        {"binSeconds 0.0011", with([](Overview& o) { o.binSeconds = 0.0011; }), true},
        {"binSeconds infinite", with([&](Overview& o) { o.binSeconds = inf; }), false},
        {"binSeconds NaN", with([&](Overview& o) { o.binSeconds = nan; }), false},
        {"startSeconds -0.0", with([](Overview& o) { o.startSeconds = -0.0; }), true},
        {"startSeconds -0.001", with([](Overview& o) { o.startSeconds = -0.001; }), false},
        {"startSeconds NaN", with([&](Overview& o) { o.startSeconds = nan; }), false},
        {"track 0", with([](Overview& o) { o.track = 0; }), false},
        {"track 1", with([](Overview& o) { o.track = 1; }), true},
        {"track 9999", with([](Overview& o) { o.track = 9999; }), true},
        {"track 10000", with([](Overview& o) { o.track = 10000; }), false},
        {"512-letter name",
         with([&](Overview& o) { o.projectName = repeatedLetter("\xE3\x81\x82", 512); }), true},
        {"513-letter name",
         with([&](Overview& o) { o.projectName = repeatedLetter("\xE3\x81\x82", 513); }), false},
        {"513-letter track name",
         with([&](Overview& o) { o.trackName = repeatedLetter("a", 513); }), false},
        {"sourceStamp infinite", with([&](Overview& o) { o.sourceStamp = inf; }), false},
        {"sourceStamp finite", with([](Overview& o) { o.sourceStamp = -5; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.overview.isValid(), c.valid) << c.name;
}

TEST(Overview, EndSeconds) {
    EXPECT_EQ(overviewOf({0, 0, 0, 0}, {0, 0, 0, 0}, 10, 0.5).endSeconds(), 12);
}

TEST(Overview, Columns) {
    const auto o = overviewOf({255, 0, 0, 255}, {255, 0, 0, 255});
    auto peaks = [](const std::vector<std::optional<LevelBin>>& columns) {
        std::vector<float> out;
        for (const auto& c : columns) out.push_back(c ? c->peak : -1.0f);  // -1: absent
        return out;
    };
    struct Case {
        const char* name;
        std::int64_t count;
        double from, to;
        std::vector<float> peaks;
    };
    const Case cases[] = {
        {"one column per bin", 4, 0, 2, {1, 0, 0, 1}},
        {"two bins per column", 2, 0, 2, {1, 1}},
        {"narrower than a bin repeats it", 8, 0, 2, {1, 1, 0, 0, 0, 0, 1, 1}},
        {"entirely before", 3, -5, -1, {-1, -1, -1}},
        {"entirely after", 2, 2, 9, {-1, -1}},
        {"half outside", 4, -1, 1, {-1, -1, 1, 0}},
        {"from equals to", 4, 1, 1, {}},
        {"from after to", 4, 2, 1, {}},
        {"no columns", 0, 0, 2, {}},
        {"infinite end", 4, 0, std::numeric_limits<double>::infinity(), {}},
        {"huge span saturates", 2, -1e300, 1e300, {-1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peaks(o.columns(c.count, c.from, c.to)), c.peaks) << c.name;

    // RMS is the root of the mean of the squared levels; columns never report a gap.
    const auto two = o.columns(1, 0, 1);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_FLOAT_EQ(two[0]->rms, static_cast<float>(std::sqrt(0.5)));
    EXPECT_FALSE(two[0]->hadGap);
    EXPECT_EQ(o.columns(4, 2.0), o.columns(4, 0, 2.0));
    auto invalid = o;
    invalid.rms.pop_back();
    EXPECT_TRUE(invalid.columns(4, 0, 2).empty());
}

TEST(OverviewBuilder, BinFramesRounding) {
    const std::tuple<double, double, std::int64_t> cases[] = {
        {48000, 0.1, 4800},  {48000, 0.00001, 1},
        {44100, 0.5, 22050}, {3, 0.5, 2},  // 1.5 rounds away from zero
        {5, 0.5, 3},                       // 2.5 too: not to the even 2
        {1, 1.49, 1},        {0, 1, 1},
    };
    for (const auto& [rate, seconds, frames] : cases) {
        EXPECT_EQ(OverviewBuilder(rate, seconds).binFrames(), frames) << rate << " × " << seconds;
    }
}

TEST(OverviewBuilder, QuantisationAndBins) {
    struct Case {
        const char* name;
        std::vector<float> left, right;
        std::uint8_t peak, rms;
    };
    const Case cases[] = {
        {"clipped", {1.5f, 0, 0, 0}, {0, 0, 0, 0}, 255, 135},  // rms √(2.25 / 8) × 255 = 135.2
        {"constant 0.5", {0.5f, 0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f, 0.5f}, 128, 128},
        {"silence", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
        {"NaN sample", {std::numeric_limits<float>::quiet_NaN(), 0.25f, 0, 0}, {0, 0, 0, 0}, 64, 0},
        // 0.503921568 × 255 is 128.5 in single precision (129), just below it in double (128).
        {"peak in single precision", {0.503921568f, 0, 0, 0}, {0, 0, 0, 0}, 129, 45},
    };
    for (const auto& c : cases) {
        OverviewBuilder builder(4, 1);  // 4 frames a bin
        const float* channels[] = {c.left.data(), c.right.data()};
        builder.add(channels, 4);
        ASSERT_EQ(builder.peaks().size(), 1u) << c.name;
        EXPECT_EQ(builder.peaks()[0], c.peak) << c.name;
        EXPECT_EQ(builder.rms()[0], c.rms) << c.name;
    }
}

TEST(OverviewBuilder, BlocksSpanBinsAndFinishClosesOnlyAPartialBin) {
    OverviewBuilder builder(48000, 0.1);
    std::vector<float> samples(4800 * 3 + 10, 0.25f);
    const float* channels[] = {samples.data()};
    builder.add(channels, 1000);  // odd block sizes across bin edges
    builder.add(channels, 4800 * 2 - 1000);
    EXPECT_EQ(builder.peaks().size(), 2u);
    builder.finish();
    EXPECT_EQ(builder.peaks().size(), 2u);  // nothing open
    builder.add(channels, 4810);
    EXPECT_EQ(builder.peaks().size(), 3u);
    builder.finish();
    EXPECT_EQ(builder.peaks().size(), 4u);
    EXPECT_EQ(builder.rms().size(), 4u);
    builder.add({}, 100);
    builder.add(channels, 0);
    builder.finish();
    EXPECT_EQ(builder.peaks().size(), 4u);
}

TEST(OverviewBuilder, StopsAt15000Bins) {
    OverviewBuilder builder(1, 1);  // one frame a bin
    std::vector<float> loud(15005, 0.75f);
    const float* channels[] = {loud.data()};
    builder.add(channels, 15005);
    EXPECT_EQ(builder.peaks().size(), 15000u);
    std::vector<float> quiet(1, 0.0f);
    const float* quietChannels[] = {quiet.data()};
    builder.add(quietChannels, 1);
    EXPECT_EQ(builder.peaks().size(), 15000u);
    EXPECT_EQ(builder.peaks().back(), 191);
}
