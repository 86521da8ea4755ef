/*
 * Follows transport commands from a phone through the link into the registry and back, and checks
 * that each valid one gets a single answer with the right outcome at the right time. A test sends
 * with `command`, calls `run()` so that the link handles it, and then lets the fake companion
 * answer, takes the command from the registry itself, or leaves it to time out. `advance` then
 * moves the link's time on, and `results` shows what the phone was told. Counts are taken before a
 * command is sent, because a phone keeps its earlier messages from one round to the next.
 */
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "TransportCommands.h"

namespace KALDROMonitorAU {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;
using Kind = Monitor::ControlMessage::Kind;
using Monitor::TransportCommand;
using Monitor::TransportResult;

using TestSupport::validCommand;

// Keeps the order of `messagesOf`; the tests rely on the newest result being last when they look
// at `back()`.
std::vector<TransportResult> results(const TestSupport::PhoneClient& phone) {
    std::vector<TransportResult> found;
    for (const auto& message : phone.messagesOf(Kind::transportResult)) {
        found.push_back(std::get<TransportResult>(message.payload));
    }
    return found;
}

// Uses the calls that report through `error`, so a folder that was never created counts as 0
// instead of throwing. Subfolders count as one entry and are not entered.
std::size_t filesIn(const std::filesystem::path& directory) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

TEST_F(LinkTest, EachActionWaitsItsOwnTimeOutThenAnswersAppNotResponding) {
    companion.advertise();
    activate();
    auto& iphone = phone();
    struct Case {
        Action action;
        double timeout;
    };
    // The time-outs are written out here rather than taken from the link, so a change to one of
    // them in the link fails this test.
    const Case cases[] = {{Action::play, 6},   {Action::stop, 6},       {Action::seek, 6},
                          {Action::loopOn, 6}, {Action::loopOff, 6},    {Action::solo, 6},
                          {Action::loop, 20},  {Action::clearSolo, 30}, {Action::overview, 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto command = validCommand(c.action);
        const auto before = results(iphone).size();
        iphone.command(command);
        run();
        // The test takes the command in the companion's place and writes no result, which leaves
        // the time-out as the only way to an answer. The one-element vector also shows that
        // nothing from an earlier round is still waiting.
        EXPECT_EQ(Registry::takeCommands(world.registry, now()), std::vector{command});
        // Checks both sides of the limit: for `play`, nothing has come at 5.95 s and the answer is
        // there at 6.05 s.
        advance(c.timeout - 0.05);
        EXPECT_EQ(results(iphone).size(), before);
        advance(0.1);  // the first tick past the time-out
        const auto after = results(iphone);
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), (TransportResult{command.id, Outcome::appNotResponding}));
    }
}

// The time-out is the link's own duration: setting the computer's clock must not keep a phone
// waiting an hour, nor answer it at once.
TEST_F(LinkTest, AWallClockStepNeitherStretchesNorCutsATimeOut) {
    companion.advertise();
    activate();
    auto& iphone = phone();
    for (const double step : {-3600.0, 3600.0}) {
        SCOPED_TRACE(step);
        const auto command = validCommand(Action::play);
        const auto before = results(iphone).size();
        iphone.command(command);
        run();
        // The step comes after the command was accepted, so a deadline kept in wall-clock time
        // would now be an hour off.
        world.runtime->stepWallClock(step);
        advance(6 - 0.05);
        EXPECT_EQ(results(iphone).size(), before);
        advance(0.1);
        ASSERT_EQ(results(iphone).size(), before + 1);
        EXPECT_EQ(results(iphone).back(), (TransportResult{command.id, Outcome::appNotResponding}));
    }
}

TEST_F(LinkTest, AResultIsForwardedWithItsOwnOutcomeAndTheFileIsGone) {
    companion.advertise();
    activate();
    auto& iphone = phone();
    struct Case {
        Action action;
        Outcome outcome;
    };
    for (const Case& c : {Case{Action::play, Outcome::done}, Case{Action::loop, Outcome::cycleOn},
                          Case{Action::solo, Outcome::trackNotFound},
                          Case{Action::overview, Outcome::noProjectOpen}}) {
        const auto command = validCommand(c.action);
        companion.answer(c.action, c.outcome);
        iphone.command(command);
        run();
        companion.answerCommands();
        advance(0.05);
        ASSERT_FALSE(results(iphone).empty());
        EXPECT_EQ(results(iphone).back(), (TransportResult{command.id, c.outcome}));
        // Checked in each round, so a result file left behind is noticed with the action that
        // caused it.
        EXPECT_EQ(filesIn(world.registry / "results"), 0u);
    }
    EXPECT_EQ(results(iphone).size(), 4u);
}

TEST_F(LinkTest, ALoopOrSoloResultReachesEveryPhoneAfterTheSongItChanged) {
    Monitor::SongInfo song;
    song.projectName = "Demo";
    song.tracks = std::vector{Monitor::TrackState{1, "Bass", false, false}};
    companion.advertise();
    companion.publishSong(song);
    activate();
    auto& asking = phone("iphone-asking");
    auto& watching = phone("iphone-watching");
    advance(0.6);

    // `refreshes` says whether the link should send the song along with the result instead of
    // leaving it to the heartbeat.
    struct Case {
        Action action;
        bool refreshes;
    };
    bool soloed = false;
    for (const Case& c : {Case{Action::solo, true}, Case{Action::play, false},
                          Case{Action::clearSolo, true}, Case{Action::loopOn, true}}) {
        SCOPED_TRACE(static_cast<int>(c.action));
        // Flipping the flag makes the song differ from the one sent before in each round, so an
        // unchanged song cannot be the reason for a phone not getting it.
        soloed = !soloed;
        song.tracks = std::vector{Monitor::TrackState{1, "Bass", soloed, false}};
        const auto command = validCommand(c.action);
        const auto seenBefore = asking.messages().size();
        const auto watchedBefore = watching.messages().size();
        asking.command(command);
        run();
        companion.publishSong(song);  // what carrying the command out changed
        companion.answerCommands();
        advance(0.05);
        const auto seen = asking.messages();
        ASSERT_GE(seen.size(), seenBefore + 1);
        EXPECT_EQ(seen.back(),
                  (Monitor::ControlMessage{TransportResult{command.id, Outcome::done}}));
        const auto watched = watching.messages();
        if (c.refreshes) {
            // The asking phone gets two messages, the song and then the result, so it knows the
            // new state when it learns that the command is done. The watching phone gets the song
            // alone, as the result belongs to the sender.
            ASSERT_EQ(seen.size(), seenBefore + 2);
            EXPECT_EQ(seen[seen.size() - 2], Monitor::ControlMessage{song});
            ASSERT_EQ(watched.size(), watchedBefore + 1);
            EXPECT_EQ(watched.back(), Monitor::ControlMessage{song});
        } else {
            EXPECT_EQ(seen.size(), seenBefore + 1) << "the song waits for the heartbeat";
            EXPECT_EQ(watched.size(), watchedBefore);
        }
        // The four rounds take about 8.2 s together, longer than a status stays fresh, so the
        // companion has to renew it on the way.
        companion.advertise();
        advance(2.0);  // the heartbeat catches up with the song either way
    }
}

// An invalid command fails to decode on the host, which ends that phone's connection; the link
// never sees it, and would drop it if it did.
TEST_F(LinkTest, AnInvalidCommandLeavesNoFileAndGetsNoReply) {
    companion.advertise();
    activate();
    auto& other = phone("iphone-other");
    // Each of the four starts as a valid command and has one field spoiled, so that field alone
    // can be the reason for its rejection.
    auto seekWithoutTime = validCommand(Action::seek);
    seekWithoutTime.seconds.reset();
    auto backwardsLoop = validCommand(Action::loop);
    backwardsLoop.endSeconds = 2;
    auto soloWithoutTrack = validCommand(Action::solo);
    soloWithoutTrack.track.reset();
    auto soloOfTrackZero = validCommand(Action::solo);
    soloOfTrackZero.track = 0;
    for (const auto& command :
         {seekWithoutTime, backwardsLoop, soloWithoutTrack, soloOfTrackZero}) {
        // Each command needs a phone of its own, because the connection that sent the one before
        // is closed. The command's id makes the name unique.
        auto& sender = phone("iphone-" + command.id.uuidString());
        sender.command(command);
        run();
        // Longer than the time-outs of `seek` and `solo` (6 s) and `loop` (20 s), so an answer by
        // time-out would have arrived.
        advance(40);
        EXPECT_EQ(filesIn(world.registry / "commands"), 0u);
        EXPECT_TRUE(results(sender).empty());
        EXPECT_TRUE(sender.status().is<Monitor::PeerStatus::Closed>());
    }
    EXPECT_TRUE(other.status().is<Monitor::PeerStatus::Connected>());
}

TEST_F(LinkTest, WithoutARegistryEveryValidCommandIsAnsweredAtOnce) {
    world.registryAvailable = false;
    activate();
    auto& iphone = phone();
    // `overview` has the longest time-out, 900 s, so an answer right after `run()` cannot be a
    // time-out.
    const auto command = validCommand(Action::overview);
    iphone.command(command);
    run();
    const std::vector<TransportResult> expected = {{command.id, Outcome::appNotResponding}};
    EXPECT_EQ(results(iphone), expected);
}

TEST_F(LinkTest, APlayCommandWithoutTheCompanionRequestsItsLaunch) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    companion.advertise();
    activate();
    auto& iphone = phone();
    advance(5.2);  // the status is stale now; the heartbeat would notice at 6.5 s
    // Nothing has been opened so far, so the launch found below is due to the command and not to a
    // heartbeat.
    ASSERT_TRUE(world.workspace->opened().empty());
    const auto command = validCommand(Action::play);
    iphone.command(command);
    run();
    EXPECT_EQ(world.workspace->opened(), std::vector{app});
    EXPECT_EQ(Registry::takeCommands(world.registry, now()), std::vector{command});
    advance(6.05);
    const std::vector<TransportResult> expected = {{command.id, Outcome::appNotResponding}};
    EXPECT_EQ(results(iphone), expected);
}

TEST_F(LinkTest, StoppingTheLinkAnswersEveryPendingCommandBeforeSayingBye) {
    struct Case {
        const char* name;
        bool deferred;  // the stop 20 s after deactivation, or the unit going away
    };
    for (const Case& c : {Case{"unit destroyed", false}, Case{"deferred stop", true}}) {
        SCOPED_TRACE(c.name);
        auto made = makeLink();
        companion.advertise();
        activate(made);
        auto& iphone = phone("iphone-pending", made);
        // With 900 s for an `overview`, the 20 s of the deferred stop cannot time these commands
        // out; their answers come from the stop.
        const auto first = validCommand(Action::overview);
        const auto second = validCommand(Action::overview);
        iphone.command(first);
        iphone.command(second);
        run();
        if (c.deferred) {
            made->deactivate();
            run();
            advance(20.0);
        } else {
            made->shutdown();
            run();
        }
        // The order in which pending commands are answered is left open, so both lists are sorted
        // by id before they are compared.
        auto answered = results(iphone);
        std::sort(answered.begin(), answered.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        std::vector<TransportResult> expected = {{first.id, Outcome::appNotResponding},
                                                 {second.id, Outcome::appNotResponding}};
        std::sort(expected.begin(), expected.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        EXPECT_EQ(answered, expected);
        EXPECT_TRUE(iphone.status().is<Monitor::PeerStatus::Closed>());
    }
}

// A command still on its way when the link stops must not reach the companion after the
// plug-in has gone, nor stay pending in a link that no longer polls.
TEST_F(LinkTest, ACommandThatArrivesAsTheLinkStopsIsNotRelayed) {
    const auto app = TestSupport::makeCompanionBundle(world.dir.path() / "Companion.app");
    world.bundleLocation = app / "lib" / "lv2" / "kaldro-monitor.lv2";
    companion.advertise();
    activate();
    auto& iphone = phone();
    iphone.command(validCommand(Action::play));
    // There is no `run()` between the command and the shutdown, so the command is still in flight
    // when the link begins to stop.
    link->shutdown();
    run();
    EXPECT_EQ(filesIn(world.registry / "commands"), 0u);
    EXPECT_TRUE(world.workspace->opened().empty());
    EXPECT_TRUE(iphone.status().is<Monitor::PeerStatus::Closed>());
}

}  // namespace
}  // namespace KALDROMonitorAU
