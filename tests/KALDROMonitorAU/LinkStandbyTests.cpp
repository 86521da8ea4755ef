#include <gtest/gtest.h>

#include "LinkFixture.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Monitor::PeerStatus;

// Two instances of the plug-in on one computer, A (`link`, fed by `feed`) and B, sharing the
// registry; both heartbeat at the same moments.
class LinkStandbyTest : public LinkTest {
  protected:
    LinkStandbyTest() {
        activate(link, feed);
        activate(other, otherFeed);
    }

    bool standsBy(const std::shared_ptr<Link>& which) {
        const auto entry = entryOf(which);
        EXPECT_TRUE(entry.has_value());
        const bool written = entry && entry->standby == std::optional(true);
        EXPECT_EQ(written, which->standbyShown()) << "the entry and the panel agree";
        EXPECT_NE(entry ? entry->standby : std::nullopt, std::optional(false))
            << "never written as false";
        return written;
    }

    std::shared_ptr<Link> other = makeLink();
    LinkFeed otherFeed;
};

TEST_F(LinkStandbyTest, ASingleInstanceNeverStandsBy) {
    other->shutdown();
    run();
    advance(30);
    EXPECT_FALSE(standsBy(link));
    renderFor(10);
    EXPECT_FALSE(standsBy(link));
    advance(30);
    EXPECT_FALSE(standsBy(link));
}

TEST_F(LinkStandbyTest, AnIdleInstanceStandsByWhileAnotherRendersAndComesBackWhenItRenders) {
    auto& ofA = phone("iphone-a", link);
    auto& ofB = phone("iphone-b", other);
    // B has never rendered and A rendered moments ago: B stands by at its next heartbeat.
    renderFor(2.5, {&feed});
    EXPECT_TRUE(standsBy(other));
    EXPECT_FALSE(standsBy(link));
    EXPECT_TRUE(ofB.status().is<PeerStatus::Closed>());
    EXPECT_TRUE(ofA.status().is<PeerStatus::Connected>());

    // A phone that comes back is dropped again at the next heartbeat.
    auto& again = phone("iphone-b2", other);
    renderFor(2.0, {&feed});
    EXPECT_TRUE(again.status().is<PeerStatus::Closed>());
    EXPECT_TRUE(standsBy(other));

    // B renders: its next heartbeat after the tick saw it leaves standby.
    renderFor(2.0, {&feed, &otherFeed});
    EXPECT_FALSE(standsBy(other));
    auto& back = phone("iphone-b3", other);
    renderFor(4.0, {&feed, &otherFeed});
    EXPECT_TRUE(back.status().is<PeerStatus::Connected>());

    // B has not rendered for 6 s while A goes on: B stands by again; A is unaffected.
    renderFor(6.0, {&feed});
    EXPECT_TRUE(standsBy(other));
    EXPECT_FALSE(standsBy(link));
    EXPECT_TRUE(back.status().is<PeerStatus::Closed>());
    EXPECT_TRUE(ofA.status().is<PeerStatus::Connected>());
}

// A's entry is written by hand here, so that its render time is exactly what the case needs.
TEST_F(LinkStandbyTest, AnInstanceThatRenderedFourSecondsAgoIsNotActive) {
    link->shutdown();
    run();
    Registry::Instance a;
    a.instanceID = "INSTANCE-A";
    a.deviceID = "mac-TEST";
    a.deviceName = "Studio";
    a.port = 50000;
    struct Case {
        const char* name;
        bool standingByBefore;
    };
    for (const Case& c : {Case{"B was serving", false}, Case{"B was standing by", true}}) {
        SCOPED_TRACE(c.name);
        if (c.standingByBefore) {
            a.updatedAt = now();
            a.lastRenderAt = now() - 2;
            ASSERT_TRUE(Registry::write(a, world.registry));
            advance(2.0);
            ASSERT_TRUE(standsBy(other));
        }
        for (int beat = 0; beat < 5; ++beat) {
            a.updatedAt = now();
            a.lastRenderAt = now() - 4;
            ASSERT_TRUE(Registry::write(a, world.registry));
            advance(2.0);
            EXPECT_EQ(standsBy(other), c.standingByBefore) << "idle B keeps what it had";
        }
        Registry::remove(a.instanceID, world.registry);
        renderFor(2.0, {&otherFeed});
        ASSERT_FALSE(standsBy(other));
        advance(6.0);
    }
}

TEST_F(LinkStandbyTest, OnlyALiveInstanceOfThisComputerThatServesMakesOthersStandBy) {
    link->shutdown();
    run();
    struct Case {
        const char* name;
        std::string deviceID;
        std::optional<bool> standby;
        bool makesBStandBy;
    };
    for (const Case& c : {Case{"another computer", "mac-ELSEWHERE", std::nullopt, false},
                          Case{"standing by itself", "mac-TEST", true, false},
                          Case{"serving, same computer", "mac-TEST", std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        Registry::Instance written;
        written.instanceID = "RENDERING-" + std::to_string(c.makesBStandBy) + c.deviceID;
        written.deviceID = c.deviceID;
        written.deviceName = "Other";
        written.port = 50000;
        written.standby = c.standby;
        for (int beat = 0; beat < 3; ++beat) {
            written.updatedAt = now();
            written.lastRenderAt = now();
            ASSERT_TRUE(Registry::write(written, world.registry));
            advance(2.0);
        }
        EXPECT_EQ(standsBy(other), c.makesBStandBy);
        Registry::remove(written.instanceID, world.registry);
    }
}

}  // namespace
}  // namespace KALDROMonitorAU
