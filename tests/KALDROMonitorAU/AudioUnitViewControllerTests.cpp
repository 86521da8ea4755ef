/*
 * Drives the panel's view controller through its life without real time passing: a test makes it,
 * may give it an audio unit, lets it appear, and steps it tick by tick. State flows one way on a
 * tick, from the unit's link, format and meter and from the registry into the model, where the
 * tests read it. The panel's actions go the other way, through callbacks on the model to the link,
 * its host or the registry. Work of the link waits on the virtual runtime, so a test first runs
 * that until idle and then ticks before it looks at the model.
 */
#include <gtest/gtest.h>

#include <map>

#include "KALDROMonitorAU/AudioUnitViewController.h"
#include "LinkWorld.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "PhoneClient.h"
#include "Platform/audiounit/AUTestHost.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Field = MonitorPanelModel::Field;

const Platform::AudioComponentDescription effect{Platform::kAudioUnitType_Effect,
                                                 Platform::fourCharCode("kmon"),
                                                 Platform::fourCharCode("Kldr"), 0, 0};

// A view controller on a run loop whose clock the test steps, with the unit's link on virtual
// time against a temporary registry.
class ViewControllerTest : public ::testing::Test {
  protected:
    // The clock and directory lambdas read the fixture's members when called, so a later change to
    // `wall` is seen by a controller made earlier. They capture `this`, so the controller must not
    // outlive the fixture.
    std::shared_ptr<AudioUnitViewController> make() {
        AudioUnitViewController::Environment environment;
        environment.loop = &loop;
        environment.wallClock = [this] { return wall; };
        environment.registryDirectory = [this]() -> std::optional<std::filesystem::path> {
            return world.registry;
        };
        environment.link = world.collaborators();
        environment.macName = "Studio";
        return AudioUnitViewController::make(environment);
    }
    // Steps both clocks by one nominal tick and lets the run loop fire what is due.
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // Both clocks move before the loop runs: the monotonic one makes the timer due, and
            // the wall clock gives the time its handler sees. Fifteen ticks make half a second.
            monotonic += AudioUnitViewController::tickInterval;
            wall += AudioUnitViewController::tickInterval;
            loop.runOnce();
        }
    }

    // Declared first and so destroyed last, after the loop; `monotonic` likewise comes before the
    // loop whose clock reads it.
    TestSupport::LinkWorld world;
    double monotonic = 10;
    double wall = 1'800'000'000;
    Platform::UI::RunLoop loop{[this] { return monotonic; }};
};

TEST_F(ViewControllerTest, WithoutAppearingNoTimerRunsAndTheModelKeepsItsStart) {
    const auto controller = make();
    controller->loadView();
    EXPECT_EQ(controller->preferredContentSize().width, 780);
    EXPECT_EQ(controller->preferredContentSize().height, 470);
    // Two seconds' worth of ticks: without viewWillAppear() there is no timer for them to fire, so
    // the level stays at its starting -60.
    tick(60);
    EXPECT_FALSE(controller->timerRunning());
    EXPECT_EQ(controller->model()->levelL(), -60);
    EXPECT_FALSE(controller->model()->sampleRate().has_value());
}

TEST_F(ViewControllerTest, WithoutAUnitTheMetersFall) {
    const auto controller = make();
    controller->model()->setLevelL(6);
    controller->model()->setLevelR(-10);
    controller->viewWillAppear();
    // The meters fall 24 a second, so 12 here: 6 becomes -6 and -10 becomes -22. Doubles near 1.8
    // billion lie about 2.4e-7 apart, so the summed ticks are slightly off, which the tolerance
    // absorbs.
    tick(15);                                                  // half a second
    EXPECT_NEAR(controller->model()->levelL(), 6 - 12, 1e-4);  // measured on the wall clock
    EXPECT_NEAR(controller->model()->levelR(), -22, 1e-4);
    controller->viewDidDisappear();
    // Had the timer gone on, this further second would have taken the right level from -22 to -46.
    tick(30);
    EXPECT_NEAR(controller->model()->levelR(), -22, 1e-4) << "no timer once gone";
}

TEST_F(ViewControllerTest, WithAUnitOnlyChangesAreWrittenAndTheSavePromptComesBeforeTheFormat) {
    const auto controller = make();
    auto unit = controller->createAudioUnit(effect);
    ASSERT_TRUE(unit);
    loop.runOnce();  // the factory's wiring
    EXPECT_TRUE(controller->model()->onConfirm);
    EXPECT_EQ(controller->model()->sampleRate(), 44100);
    EXPECT_EQ(controller->model()->channels(), 2);

    std::vector<Field> written;
    // Levels are left out because the meters move from tick to tick and would drown the fields
    // under test.
    controller->model()->observe([&](Field field) {
        if (field != Field::levelL && field != Field::levelR) written.push_back(field);
    });
    controller->viewWillAppear();
    // Stops one tick short of the 30th, so the prompt and format set below are both picked up by a
    // single tick and their order can be seen.
    tick(29);
    // The link's snapshot, advertising and standby do not change while nothing happens.
    EXPECT_TRUE(written.empty() || written == std::vector{Field::link});
    written.clear();

    Registry::SavePromptState prompt;
    prompt.kind = Registry::SavePromptState::Kind::edited;
    prompt.updatedAt = wall;
    ASSERT_TRUE(Registry::writeSavePrompt(prompt, world.registry));
    Platform::AUTestHost host(**unit);
    // The rate goes from 44100 to 48000 while the channels stay at 2, which is why the expected
    // list has sampleRate but not channels.
    ASSERT_TRUE(host.setFormat(*Platform::AudioFormat::standard(48000, 2)));
    tick();  // the 30th: save prompt, then format
    EXPECT_EQ(written, (std::vector{Field::savePrompt, Field::sampleRate}));

    written.clear();
    // Only the time stamp differs. Thirty ticks span two reads of the prompt, and neither may
    // write the field again.
    prompt.updatedAt = wall + 1;  // the same content
    ASSERT_TRUE(Registry::writeSavePrompt(prompt, world.registry));
    tick(30);
    EXPECT_TRUE(written.empty());

    // Peaks from the render path reach the meters, and are taken.
    (*unit)->meter().raise(1.0f, 0.5f);
    // A peak of 1.0 is 0 on the meter's logarithmic scale. The tick also empties the unit's meter,
    // so the next one starts from new peaks.
    tick();
    EXPECT_NEAR(controller->model()->levelL(), 0, 1e-6);
    EXPECT_EQ((*unit)->meter().read()[0], 0);
}

TEST_F(ViewControllerTest, TheCallbacksReachTheLinkAndTheRegistry) {
    const auto controller = make();
    auto unit = controller->createAudioUnit(effect);
    ASSERT_TRUE(unit);
    // The callbacks are wired on a turn of the loop, so it has to run before one is called.
    loop.runOnce();
    controller->model()->onSaveAnswer(MonitorPanelModel::SaveAction::dontSend);
    // No tick has passed since the answer was given, so its creation time can be compared with
    // `wall` exactly.
    const auto answers = Registry::takeSaveAnswers(world.registry, wall);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].action, MonitorPanelModel::SaveAction::dontSend);
    EXPECT_EQ(answers[0].createdAt, wall);
    controller->model()->onLaunchApp();  // runs on the link's queue; nothing to see but no harm
    world.runtime->runUntilIdle();
}

TEST_F(ViewControllerTest, AFailingInitialiserIsPassedOnAndWiresNothing) {
    const auto controller = make();
    const auto unit = controller->createAudioUnit({0, 0, 0, 0, 0});
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error(), Platform::Error::osStatus(Platform::OSStatusCode::invalidComponent));
    // Gives any wiring that was queued despite the error a chance to run, so the check below means
    // something.
    loop.runOnce();
    EXPECT_FALSE(controller->model()->onConfirm);
}

}  // namespace
}  // namespace KALDROMonitorAU

namespace KALDROMonitorAU {
namespace {

TEST_F(ViewControllerTest, TheTickCopiesTheHostsSnapshotAndTheAdvertisingState) {
    const auto controller = make();
    auto unit = controller->createAudioUnit(effect);
    ASSERT_TRUE(unit);
    loop.runOnce();
    controller->viewWillAppear();
    tick();
    EXPECT_TRUE(
        controller->model()->link().listener.is<Monitor::MonitorHost::ListenerState::Stopped>());
    Platform::AUTestHost host(**unit);
    ASSERT_TRUE(host.allocate());  // the link starts its host and asks for the companion
    world.runtime->runUntilIdle();
    // Running the runtime changes the link but not the model; the copy is made on this tick.
    // Nothing runs between it and the comparisons, so both sides describe the same moment.
    tick();
    auto& link = (*unit)->link();
    EXPECT_TRUE(controller->model()->link() == link.host()->snapshot());
    EXPECT_TRUE(
        controller->model()->link().listener.is<Monitor::MonitorHost::ListenerState::Listening>());
    EXPECT_TRUE(controller->model()->advertising() == link.advertising());
    EXPECT_FALSE(controller->model()->advertising().is<MonitorLinkController::Advertising::Idle>());
    EXPECT_EQ(controller->model()->standby(), link.standbyShown());
    host.deallocate();
}

// The panel's buttons reach the host and the link: 一致 trusts a phone awaiting its code,
// 切断 drops it, KALDRO を開く launches the companion again.
TEST_F(ViewControllerTest, ThePanelsCallbacksReachTheHostAndTheLink) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    // Set before the controller and unit are made. The plug-in's bundle is placed inside the
    // companion's own directory.
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    const auto controller = make();
    auto unit = controller->createAudioUnit(effect);
    ASSERT_TRUE(unit);
    loop.runOnce();
    controller->viewWillAppear();
    Platform::AUTestHost host(**unit);
    ASSERT_TRUE(host.allocate());
    world.runtime->runUntilIdle();
    tick();
    const auto* listening =
        controller->model()->link().listener.as<Monitor::MonitorHost::ListenerState::Listening>();
    ASSERT_NE(listening, nullptr);
    // Allocating has already opened the companion once; the button's launch below must bring the
    // count to 2.
    ASSERT_EQ(world.workspace->opened().size(), 1u);

    // The phone starts with an empty trust store, so it has to be confirmed. `listening` points
    // into the model's link, so its port is used before the next tick replaces that value.
    TestSupport::PhoneClient phone(world.network, world.runtime->makeQueue("test.phone"),
                                   listening->port, "iphone-new",
                                   std::make_shared<Monitor::InMemoryPairingTrustStore>());
    world.runtime->runUntilIdle();
    tick();
    // A copy, because its peer ID is needed again for the disconnect, when the confirmation is no
    // longer pending in the model.
    const auto pending = controller->model()->link().pendingConfirmation();
    ASSERT_TRUE(pending.has_value()) << "the new phone's code is on the panel";
    controller->model()->onConfirm(pending->peer.id, true);
    world.runtime->runUntilIdle();
    EXPECT_TRUE(phone.isTrusted());
    tick();
    ASSERT_EQ(controller->model()->connectedPeers().size(), 1u);

    controller->model()->onDisconnect(pending->peer.id);
    world.runtime->runUntilIdle();
    tick();
    EXPECT_TRUE(controller->model()->connectedPeers().empty());

    controller->model()->onLaunchApp();
    world.runtime->runUntilIdle();
    EXPECT_EQ(world.workspace->opened().size(), 2u);
    host.deallocate();
}

TEST_F(ViewControllerTest, TheSavePromptIsReadTwiceASecond) {
    const auto controller = make();
    controller->viewWillAppear();
    std::vector<int> seenAt;
    int ticks = 0;
    // `ticks` is raised before each tick() call, so the number recorded is that of the tick that
    // wrote the field, counted from 1.
    controller->model()->observe([&](Field field) {
        if (field == Field::savePrompt) seenAt.push_back(ticks);
    });
    Registry::SavePromptState prompt;
    // The kinds alternate declined, edited, declined, edited, so each write changes the content; a
    // repeated one would not be reported. Each round lasts 15 ticks: the prompt written after tick
    // 15 shows at tick 30, not at 16.
    for (int i = 0; i < 4; ++i) {
        // A new prompt right after each refresh is seen at the next one, half a second later.
        prompt.kind = i % 2 ? Registry::SavePromptState::Kind::edited
                            : Registry::SavePromptState::Kind::declined;
        prompt.updatedAt = wall;
        ASSERT_TRUE(Registry::writeSavePrompt(prompt, world.registry));
        for (int t = 0; t < 15; ++t) {
            ++ticks;
            tick();
        }
    }
    EXPECT_EQ(seenAt, (std::vector{15, 30, 45, 60}));
}

}  // namespace
}  // namespace KALDROMonitorAU
