/*
 * Checks the panel model without any user interface: how level bars rise and fall, which writes
 * reach observers, what is derived from the list of phones and when two save prompts count as
 * equal. Time is passed in as elapsed seconds, so the bars can be tested without waiting.
 * Observers are told which field was written and not whether its value changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "KALDROMonitorAU/MonitorPanelModel.h"
#include "PanelModelFixture.h"

namespace KALDROMonitorAU {
namespace {

using namespace PanelFixture;
using Field = MonitorPanelModel::Field;

TEST(MonitorPanelModel, LevelsRiseAtOnceAndFallTwentyFourDecibelsASecond) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        double current;
        float peak;
        double elapsed;
        double expected;
    };
    // The peak is linear and the level is in decibels. The result is the higher of the peak's
    // level and the current level less 24 dB per second, kept between -60 and +6. From -3 after
    // 0.1 s the fall gives -5.4, above the -20 of a 0.1 peak, so -5.4 stays. Negative elapsed time
    // counts as no fall.
    const Case cases[] = {
        {"silence at the floor stays there", -60, 0, 1.0 / 30, -60},
        {"silence within one tick of the floor lands on it", -59.5, 0, 1.0 / 30, -60},
        {"silence falls from −10", -10, 0, 0.5, -22},
        {"full scale shows 0 dB", -60, 1.0f, 1.0 / 30, 0},
        {"above full scale shows +6", -60, 4.0f, 1.0 / 30, 6},
        {"infinity shows +6", -60, std::numeric_limits<float>::infinity(), 1.0 / 30, 6},
        {"half scale", -60, 0.5f, 1.0 / 30, 20 * std::log10(0.5)},
        {"a quieter peak than the fall keeps falling", -3, 0.1f, 0.1, -5.4},
        {"a peak equal to the fallen value keeps the fallen one", -17.6, 0.1f, 0.1, -20},
        {"NaN counts as −60: the level keeps falling", -10, nan, 0.1, -12.4},
        {"below −60 counts as −60", -70, 1e-5f, 0.1, -60},
        {"a clock stepped back holds the level", -30, 0, -5.0, -30},
        {"a clock stepped back never lifts the bar past +6", 6, 0, -3600.0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is needed because 0.1f is not exactly 0.1, which shifts its level slightly
        // from -20 dB.
        EXPECT_NEAR(MonitorPanelModel::nextLevel(c.current, c.peak, c.elapsed), c.expected, 1e-6);
    }
}

TEST(MonitorPanelModel, FromPlusSixTheBarNeedsTwoPointSevenFiveSecondsToReachTheFloor) {
    MonitorPanelModel model("Mac");
    model.updateLevels(4.0f, 4.0f, 0);
    ASSERT_EQ(model.levelL(), 6);
    // The distance is 66 dB, and 66 / 24 = 2.75 s. After 2.7 s the bar is at 6 - 64.8 = -58.8, and
    // the last 0.05 s takes off the remaining 1.2.
    model.updateLevels(0, 0, 2.7);
    EXPECT_GT(model.levelL(), -60);
    model.updateLevels(0, 0, 0.05);
    EXPECT_NEAR(model.levelL(), -60, 1e-9);
    EXPECT_NEAR(model.levelR(), -60, 1e-9);
}

TEST(MonitorPanelModel, EveryWriteOfAPublishedFieldNotifiesOnce) {
    MonitorPanelModel model("Mac");
    std::map<Field, int> seen;
    const int token = model.observe([&](Field field) { ++seen[field]; });
    model.updateLevels(0.5f, 0.25f, 0.1);
    model.setLink(model.link());  // the same value: still a write
    model.setStandby(true);
    model.macName = "Other";  // not published
    // Comparing the whole map also catches a notification for an unexpected field, such as one
    // caused by the name.
    EXPECT_EQ(seen,
              (std::map<Field, int>{
                  {Field::levelL, 1}, {Field::levelR, 1}, {Field::link, 1}, {Field::standby, 1}}));
    model.removeObserver(token);
    model.setStandby(false);
    // The count is still the one from before removal, so the second write no longer reached the
    // observer.
    EXPECT_EQ(seen[Field::standby], 1);
}

TEST(MonitorPanelModel, DerivedValuesCountOnlyConnectedPhones) {
    auto none = model(listening(), {Advertising::Advertised{"Studio"}});
    EXPECT_TRUE(none.connectedPeers().empty());
    EXPECT_FALSE(none.isSending());
    EXPECT_EQ(none.maxRoundTripText(), "—");

    auto some = model(
        listening(), {Advertising::Advertised{"Studio"}},
        {connected("A", 12.4), awaiting("B", "123456"), connected("C"), connected("D", 30.6)});
    EXPECT_EQ(some.connectedPeers().size(), 3u);
    EXPECT_TRUE(some.isSending());
    // The largest measured time among connected phones, rounded: 30.6 becomes 31. The phone
    // awaiting its code is left out, and the connected one without a measurement doesn't block the
    // result.
    EXPECT_EQ(some.maxRoundTripText(), "31 ms");

    auto unmeasured = model(listening(), {Advertising::Advertised{"Studio"}}, {connected("A")});
    EXPECT_EQ(unmeasured.maxRoundTripText(), "—");
    // Standby overrides a connected phone: the peer is there, but nothing counts as being sent.
    auto standingBy = model(listening(), {Advertising::Idle{}}, {connected("A", 5)}, true);
    EXPECT_FALSE(standingBy.isSending());
}

TEST(MonitorPanelModel, ASavePromptDifferingOnlyInItsTimeHasTheSameContent) {
    MonitorPanelModel::SavePromptState a;
    a.kind = MonitorPanelModel::SavePromptState::Kind::edited;
    a.updatedAt = 100;
    auto b = a;
    b.updatedAt = 200;
    // The time is left out of the comparison, so a prompt refreshed with only a newer time is not
    // taken for a different one.
    EXPECT_TRUE(a.sameContent(b));
    b.song = "Other";
    EXPECT_FALSE(a.sameContent(b));
}

}  // namespace
}  // namespace KALDROMonitorAU
