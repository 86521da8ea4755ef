/*
 * Feeds a HostTransport running at 48000 frames a second with updates and rendered frames, then
 * compares the musical context and transport state it answers with. Each check builds on what the
 * earlier apply, advance and transportState calls left behind, so their order matters.
 */
#include "HostTransport.h"

#include <gtest/gtest.h>

#include "Platform/audiounit/AudioTypes.h"

namespace KaldroHosts {
namespace {

// Fields start at -1, so one the transport leaves unwritten shows up in a comparison. Literals
// follow the declaration order, which is not the call's: tempo, numerator, beat, downbeat, then
// denominator and frames to the next beat.
struct Answer {
    bool valid = false;
    double tempo = -1, numerator = -1, beat = -1, downbeat = -1;
    std::int64_t denominator = -1, toNextBeat = -1;
    friend bool operator==(const Answer&, const Answer&) = default;
};

Answer musical(const HostTransport& transport) {
    Answer a;
    a.valid = transport.musicalContext(&a.tempo, &a.numerator, &a.denominator, &a.beat,
                                       &a.toNextBeat, &a.downbeat);
    return a;
}

TEST(HostTransport, BeatsAndBarsFollowTheFramesRenderedWhileRolling) {
    HostTransport transport(48000);
    EXPECT_FALSE(musical(transport).valid);
    std::uint32_t flags = 99;
    double position = -1;
    EXPECT_FALSE(transport.transportState(&flags, &position, nullptr, nullptr));

    // Bar 2 (from 0), beat 1.5 of 4, at 120 bpm: 9.5 beats in, 0.5 beat (12000 frames) to go.
    transport.apply({.frame = 48000,
                     .speed = 1,
                     .bar = 2,
                     .barBeat = 1.5,
                     .beatsPerBar = 4,
                     .beatUnit = 4,
                     .beatsPerMinute = 120});
    EXPECT_EQ(musical(transport), (Answer{true, 120, 4, 9.5, 8, 4, 12000}));
    ASSERT_TRUE(transport.transportState(&flags, &position, nullptr, nullptr));
    EXPECT_EQ(flags, Platform::AUHostTransportStateMoving | Platform::AUHostTransportStateChanged);
    EXPECT_EQ(position, 48000);

    transport.advance(36000);  // 1.5 beats
    // At 24000 frames a beat, 9.5 + 1.5 lands exactly on beat 11, where the distance to the next
    // beat is 0 and not a whole beat.
    EXPECT_EQ(musical(transport), (Answer{true, 120, 4, 11, 8, 4, 0}));
    ASSERT_TRUE(transport.transportState(&flags, &position, nullptr, nullptr));
    EXPECT_EQ(flags, Platform::AUHostTransportStateMoving);  // changed only once
    EXPECT_EQ(position, 84000);

    transport.advance(24000);  // into the next bar
    EXPECT_EQ(musical(transport).downbeat, 12);

    // Only the speed is given, so position and metre carry over. The frames rendered while stopped
    // move nothing: the position stays at 84000 + 24000 and the beat at 12.
    transport.apply({.speed = 0});
    transport.advance(48000);
    ASSERT_TRUE(transport.transportState(&flags, &position, nullptr, nullptr));
    EXPECT_EQ(flags, Platform::AUHostTransportStateChanged);
    EXPECT_EQ(position, 108000);
    EXPECT_EQ(musical(transport).beat, 12);
}

TEST(HostTransport, WhatAHostLeavesOutOrGetsWrongIsNotBelieved) {
    HostTransport transport(48000);
    transport.apply({.frame = 100, .speed = 1});  // no tempo: no musical context
    EXPECT_FALSE(musical(transport).valid);
    transport.apply({.beatsPerBar = 0, .beatUnit = 0, .beatsPerMinute = -5});
    EXPECT_FALSE(musical(transport).valid);
    transport.apply({.frame = std::numeric_limits<double>::quiet_NaN(),
                     .speed = std::numeric_limits<double>::infinity(),
                     .beatsPerMinute = 60});
    double position = -1;
    std::uint32_t flags = 0;
    // Reading the state also uses up the changed flag, so the last check below sees only what the
    // final update did.
    ASSERT_TRUE(transport.transportState(&flags, &position, nullptr, nullptr));
    EXPECT_EQ(position, 100);
    // An infinite speed does not count as rolling, yet the tempo of 60 from the same update is
    // kept.
    EXPECT_EQ(flags & Platform::AUHostTransportStateMoving, 0u);
    // Metre never told: the tempo stands alone, and bars count in fours.
    EXPECT_EQ(musical(transport), (Answer{true, 60, 0, 0, 0, 0, 0}));
    // A frame that is not a number moves nothing, so nothing is said to have changed.
    transport.apply({.frame = std::numeric_limits<double>::quiet_NaN()});
    ASSERT_TRUE(transport.transportState(&flags, &position, nullptr, nullptr));
    EXPECT_EQ(flags & Platform::AUHostTransportStateChanged, 0u);
    EXPECT_EQ(position, 100);
}

}  // namespace
}  // namespace KaldroHosts
