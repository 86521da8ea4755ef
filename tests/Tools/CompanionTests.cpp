// The companion on virtual time, against its registry directory, a scripted DNS-SD and a
// scripted workstation.
#include <gtest/gtest.h>

#include <fstream>

#include "Companion.h"
#include "JackWorkstation.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "TemporaryDirectory.h"

namespace KaldroCompanion {
namespace {

namespace Registry = Monitor::MonitorRegistry;
using Platform::NWListener;
using State = Registry::AdvertiserStatus::State;

// DNS-SD that records what is published and withdrawn; the test answers for the daemon.
class ScriptedDNSSD final : public Platform::DNSSD {
  public:
    // Both handlers are kept so a test can play the daemon: it calls onChange or onFailure
    // whenever it wants an answer to arrive, and until then the registration stays open.
    struct Published {
        NWListener::Service service;
        std::uint16_t port = 0;
        RegistrationHandler onChange;
        FailureHandler onFailure;
        // Shared with the Withdrawing handle, so the flag can still be read after the companion
        // has destroyed that handle. Each entry gets a flag of its own because publish leaves this
        // member to its initializer.
        std::shared_ptr<bool> withdrawn = std::make_shared<bool>(false);
    };

    // The tests here only publish and never browse, so there is no browser to give.
    std::shared_ptr<Platform::NWBrowser> makeBrowser(
        const Platform::NWBrowser::Descriptor&) override {
        return nullptr;
    }
    // The entry must be pushed before the handle is made, because the handle takes the flag of
    // published.back(). No handler is called from here, so a publication is never answered before
    // the test says so.
    std::unique_ptr<Registration> publish(const NWListener::Service& service, std::uint16_t port,
                                          std::shared_ptr<Platform::DispatchQueue>,
                                          RegistrationHandler onChange,
                                          FailureHandler onFailure) override {
        published.push_back({service, port, std::move(onChange), std::move(onFailure)});
        return std::make_unique<Withdrawing>(published.back().withdrawn);
    }
    void resolve(const Platform::NWEndpoint::Service&, std::shared_ptr<Platform::DispatchQueue>,
                 std::function<void(Resolved)>) override {}

    // In order of publication. Withdrawn entries stay, so an index keeps its meaning for the whole
    // test. A further publish may move the elements, so tests hold a reference to the vector and
    // index it afresh rather than keep a reference to an element.
    std::vector<Published> published;

  private:
    // Destroying the handle is what withdraws the service. A true flag therefore proves that the
    // companion let go of its registration, not merely that it stopped using it.
    struct Withdrawing final : Registration {
        explicit Withdrawing(std::shared_ptr<bool> flag) : flag_(std::move(flag)) {}
        ~Withdrawing() override { *flag_ = true; }
        std::shared_ptr<bool> flag_;
    };
};

class ScriptedWorkstation final : public Workstation {
  public:
    // The command is recorded whatever the outcome, so a test can tell a command that was carried
    // out and refused from one that never reached the workstation.
    Outcome carryOut(const Monitor::TransportCommand& command) override {
        carried.push_back(command);
        return outcome;
    }
    std::optional<Monitor::SongInfo> song() override { return knownSong; }

    Outcome outcome = Outcome::done;
    // Empty means the workstation knows no song. Tests change it between rounds, and the companion
    // sees the change the next time it asks.
    std::optional<Monitor::SongInfo> knownSong;
    std::vector<Monitor::TransportCommand> carried;
};

// Everything a companion needs, on one simulated clock and in one temporary directory. The order
// of the members matters: their initializers run from top to bottom, so folder comes before the
// paths made from it and runtime before the queue made from it.
struct CompanionWorld {
    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    TestSupport::TemporaryDirectory folder;
    std::filesystem::path registry = folder.path() / "Monitor";
    std::filesystem::path app = folder.path() / "K.app";
    std::shared_ptr<ScriptedDNSSD> dnssd = std::make_shared<ScriptedDNSSD>();
    // The companion's queue: the daemon's reports arrive there.
    std::shared_ptr<Platform::DispatchQueue> queue = runtime->makeQueue("companion");
    std::shared_ptr<ScriptedWorkstation> workstation = std::make_shared<ScriptedWorkstation>();
    std::vector<std::string> said;
    std::shared_ptr<Companion> companion;

    // The registry directory is made here because the companion waits for one rather than making
    // it. The said callback captures this, so a world must stay where it was built.
    explicit CompanionWorld(bool withDNSSD = true) {
        std::filesystem::create_directories(app);
        std::filesystem::create_directories(registry);
        companion = Companion::make({queue, runtime->makeQueue("workstation"), registry,
                                     withDNSSD ? dnssd : nullptr, workstation, app.string(),
                                     "http://studio.local:8770/",
                                     [this](const std::string& line) { said.push_back(line); }});
    }
    // The queues are drained after stop so that no pending work reaches said, the workstation or
    // the directory once they are gone. Some tests have already stopped the companion themselves,
    // so stop is also exercised a second time here.
    ~CompanionWorld() {
        companion->stop();
        runtime->runUntilIdle();
    }

    // Plays a plug-in writing its registry entry. Calling it again with the same id renews
    // updatedAt, which keeps the entry from going stale; with another port it changes the
    // instance. A failed ASSERT leaves only this helper, not the test that called it.
    void instance(const std::string& id, std::uint16_t port, const std::string& name = "Studio") {
        Registry::Instance entry;
        entry.instanceID = id;
        entry.deviceID = "mac-TEST";
        entry.deviceName = name;
        entry.port = port;
        entry.updatedAt = runtime->wallNow();
        ASSERT_TRUE(Registry::write(entry, registry));
    }
    // A missing or stale status comes back as a default one, so finding a particular entry or text
    // in the result also shows that the status is fresh. It is a copy: entries[id] may insert a
    // default entry in it without touching the file.
    Registry::AdvertiserStatus status() {
        const auto read = Registry::readAdvertiser(registry, runtime->wallNow());
        return read.value_or(Registry::AdvertiserStatus{});
    }
};

// The two ids sort in this order, and the first test expects the services to be published in it
// too: index 0 is the one on port 50001.
const std::string first = "11111111-1111-1111-1111-111111111111";
const std::string second = "22222222-2222-2222-2222-222222222222";

TEST(Companion, AnnouncesEachInstanceAndReportsHowItWent) {
    CompanionWorld world;
    world.instance(first, 50001);
    world.instance(second, 50002);
    world.companion->start();
    world.runtime->runUntilIdle();

    auto& published = world.dnssd->published;
    ASSERT_EQ(published.size(), 2u);
    for (const auto& p : published) {
        EXPECT_EQ(p.service.type, "_kaldro-mon._tcp");
        EXPECT_EQ(p.service.name, std::nullopt) << "the system names it after the computer";
        EXPECT_EQ(p.service.txtRecord,
                  Monitor::MonitorService::txtRecordData(
                      {{"id", "mac-TEST"}, {"name", "Studio"}, {"v", "6"}, {"sv", "2"}}));
    }
    EXPECT_EQ(published[0].port, 50001);
    EXPECT_EQ(published[1].port, 50002);
    auto status = world.status();
    EXPECT_EQ(status.appPath, world.app.string());
    EXPECT_EQ(status.webAddress, "http://studio.local:8770/");
    EXPECT_EQ(status.entries[first].state, State::registering);

    // The daemon names one (after a rename) and refuses the other.
    published[0].onChange(
        {NWListener::RegistrationChange::Kind::add,
         Platform::NWEndpoint::service("Studio #2", "_kaldro-mon._tcp", "local")});
    published[1].onFailure(Platform::NWError::dns(Platform::DNSSDError::policyDenied));
    world.runtime->runUntilIdle();
    status = world.status();
    EXPECT_EQ(status.entries[first],
              (Registry::AdvertiserStatus::Entry{State::registered, "Studio #2", std::nullopt}));
    EXPECT_EQ(status.entries[second],
              (Registry::AdvertiserStatus::Entry{State::failed, std::nullopt, -65570}));
    EXPECT_EQ(world.said.size(), 1u);

    // Kept fresh while only the first instance keeps its entry fresh; the second goes stale
    // after 6 s and its service is withdrawn at the next round.
    for (int tick = 0; tick < 10; ++tick) {
        world.runtime->advance(1.0);
        world.instance(first, 50001);
        world.runtime->runUntilIdle();
        EXPECT_LE(world.runtime->wallNow() - world.status().updatedAt,
                  Companion::advertiseInterval);
    }
    EXPECT_FALSE(*published[0].withdrawn);
    EXPECT_TRUE(*published[1].withdrawn);
    EXPECT_EQ(world.status().entries.count(second), 0u);
    EXPECT_EQ(published.size(), 2u) << "an unchanged instance is not published again";

    // A new port is a new service.
    world.instance(first, 50003);
    world.runtime->advance(Companion::advertiseInterval);
    world.runtime->runUntilIdle();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(*published[0].withdrawn);
    EXPECT_EQ(published[2].port, 50003);
    EXPECT_EQ(world.status().entries[first].state, State::registering);

    world.companion->stop();
    world.runtime->runUntilIdle();
    EXPECT_TRUE(*published[2].withdrawn);
    // The last status is stale at once, but still says where the companion lives.
    EXPECT_FALSE(Registry::readAdvertiser(world.registry, world.runtime->wallNow()));
    EXPECT_EQ(Registry::lastAppURL(world.registry), world.app);
}

TEST(Companion, AnnouncesANewInstanceAtItsNextRoundAndForgetsItsTroubleWhenItGoes) {
    CompanionWorld world;
    world.companion->start();
    world.runtime->runUntilIdle();
    // The first round ran at 0 and the entry appears at 0.5 s, just too late for it. Advancing by
    // the interval less 0.5 s then lands exactly on the second round.
    world.runtime->advance(0.5);
    world.instance(first, 50001);
    world.runtime->advance(Companion::advertiseInterval - 0.5);
    world.runtime->runUntilIdle();
    auto& published = world.dnssd->published;
    ASSERT_EQ(published.size(), 1u) << "announced within one round of appearing";
    // Delivered on the companion's own queue, where a real daemon's report would arrive. The
    // lambda runs within the runUntilIdle below, while the references it captures are still alive.
    world.queue->async([&] {
        published[0].onFailure(Platform::NWError::dns(Platform::DNSSDError::nameConflict));
    });
    world.runtime->runUntilIdle();
    EXPECT_EQ(world.status().trouble.size(), 1u);
    // The entry is removed while still fresh, so the instance goes because its file is gone and
    // not because of its age.
    Registry::remove(first, world.registry);
    world.runtime->advance(Companion::advertiseInterval);
    world.runtime->runUntilIdle();
    EXPECT_TRUE(world.status().entries.empty());
    EXPECT_TRUE(world.status().trouble.empty()) << "the trouble of an instance that went";
}

TEST(Companion, HandingOverLeavesTheFilesToTheCompanionThatServesNow) {
    CompanionWorld world;
    world.instance(first, 50001);
    // An empty SongInfo is enough: it is having a song at all that makes the companion write
    // song.json.
    world.workstation->knownSong = Monitor::SongInfo{};
    world.companion->start();
    world.runtime->runUntilIdle();
    // Both files must exist before the hand-over, or finding them unchanged afterwards would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(world.registry / "song.json"));
    const auto before = Registry::readAdvertiser(world.registry, world.runtime->wallNow());
    ASSERT_TRUE(before);
    bool stopped = false;
    // The second argument marks a hand-over. A plain stop makes the status stale and removes
    // song.json; here another companion may already be writing those files, so they must be left
    // as they are.
    world.companion->stop([&] { stopped = true; }, true);
    world.runtime->runUntilIdle();
    EXPECT_TRUE(stopped);
    // The clock has not moved, so the status must still read as fresh and equal in every field.
    EXPECT_EQ(Registry::readAdvertiser(world.registry, world.runtime->wallNow()), before);
    EXPECT_TRUE(std::filesystem::exists(world.registry / "song.json"));
    EXPECT_TRUE(*world.dnssd->published[0].withdrawn) << "its own services still go";
}

TEST(Companion, TriesAFailedRegistrationAgainAfterAWhileWhateverTheWallClockDoes) {
    // The wait must be counted on a clock that the wall clock cannot move. Counted on wall time, a
    // step of 3600 s forward would bring the retry at once, and one of 3600 s back would put it
    // off by an hour.
    for (const double step : {0.0, -3600.0, 3600.0}) {
        SCOPED_TRACE(step);
        CompanionWorld world;
        world.instance(first, 50001);
        world.companion->start();
        world.runtime->runUntilIdle();
        auto& published = world.dnssd->published;
        ASSERT_EQ(published.size(), 1u);
        published[0].onFailure(Platform::NWError::dns(Platform::DNSSDError::nameConflict));
        world.runtime->runUntilIdle();
        world.runtime->stepWallClock(step);
        world.instance(first, 50001);  // its entry, fresh on the new wall clock
        // The count is checked before each advance, so the last check falls just short of
        // retryInterval. The entry is renewed every second because a stale one would be withdrawn,
        // which would hide whether the wait was kept.
        for (double waited = 0; waited < Companion::retryInterval; waited += 1.0) {
            EXPECT_EQ(published.size(), 1u) << "tried again after " << waited << " s";
            world.runtime->advance(1.0);
            world.instance(first, 50001);
            world.runtime->runUntilIdle();
        }
        // A retry is taken up at an advertising round, so one more interval is allowed after the
        // wait is over.
        world.runtime->advance(Companion::advertiseInterval);
        world.runtime->runUntilIdle();
        ASSERT_EQ(published.size(), 2u);
        EXPECT_TRUE(*published[0].withdrawn);
        EXPECT_EQ(world.status().entries[first].state, State::registering);
        // The second registration has handlers of its own, and its success must replace the
        // failure that the first one left.
        published[1].onChange(
            {NWListener::RegistrationChange::Kind::add,
             Platform::NWEndpoint::service("Studio", "_kaldro-mon._tcp", "local")});
        world.runtime->runUntilIdle();
        EXPECT_EQ(world.status().entries[first].state, State::registered);
    }
}

TEST(Companion, WithoutDNSSDEveryInstanceFailsAsTheDaemonWouldSayItIsNotRunning) {
    CompanionWorld world(false);
    world.instance(first, 50001);
    world.companion->start();
    world.runtime->runUntilIdle();
    // Five seconds is less than the 6 s after which an entry goes stale, so the instance still
    // counts although nobody renewed it.
    world.runtime->advance(5.0);
    world.runtime->runUntilIdle();
    // -65563 is the DNS-SD error for a service that is not running, so a reader of the status
    // needs no special case for a machine without DNS-SD.
    EXPECT_EQ(world.status().entries[first],
              (Registry::AdvertiserStatus::Entry{State::failed, std::nullopt, -65563}));
    // The whole list is compared: one line about the machine, and none for the instance that
    // failed because of it.
    EXPECT_EQ(world.said, std::vector<std::string>{
                              "no DNS-SD on this machine: phones cannot find the plug-in"});
    EXPECT_EQ(world.status().trouble, world.said) << "said in the status as well";
}

TEST(Companion, AnswersEachCommandAndDropsDamagedOnesSayingSo) {
    CompanionWorld world;
    world.companion->start();
    world.runtime->runUntilIdle();
    // An outcome other than the default shows that the workstation's own answer is what gets
    // written as the result.
    world.workstation->outcome = Monitor::TransportResult::Outcome::logicNotRunning;
    Monitor::TransportCommand play;
    play.id = Platform::UUID::random();
    play.action = Monitor::TransportCommand::Action::play;
    ASSERT_TRUE(Registry::writeCommand(play, world.registry, world.runtime->wallNow()));
    {
        // Named like a real command, so it is rejected for its content and not for its name. The
        // stream makes no directory, so the valid command is written first. The block closes the
        // file, so its text is on disk before the companion looks.
        std::ofstream damaged(world.registry / "commands" /
                              (Platform::UUID::random().uuidString() + ".json"));
        damaged << "{ not json";
    }
    world.runtime->advance(Companion::commandInterval);
    world.runtime->runUntilIdle();
    // Exactly the valid command, field for field: the damaged file never reaches the workstation.
    EXPECT_EQ(world.workstation->carried, std::vector<Monitor::TransportCommand>{play});
    const auto result = Registry::takeResult(play.id, world.registry);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Monitor::TransportResult::Outcome::logicNotRunning);
    // Both files are gone, the answered one and the dropped one, so neither is picked up again at
    // the next look.
    EXPECT_TRUE(std::filesystem::is_empty(world.registry / "commands"));
    EXPECT_EQ(world.said,
              std::vector<std::string>{"1 command file(s) were damaged or stale and are dropped"});
    // Trouble is said as soon as it is found, but this waits for an advertising round, by which
    // the status must carry it.
    world.runtime->advance(Companion::advertiseInterval);
    world.runtime->runUntilIdle();
    EXPECT_EQ(world.status().trouble, world.said) << "in the status for a while";
    // Trouble that belongs to no instance leaves the status after a time. The line in said stays,
    // since it was already spoken.
    world.runtime->advance(Companion::troubleShown);
    world.runtime->runUntilIdle();
    EXPECT_TRUE(world.status().trouble.empty());

    // The next command is answered as usual.
    Monitor::TransportCommand seek;
    seek.id = Platform::UUID::random();
    seek.action = Monitor::TransportCommand::Action::seek;
    seek.seconds = 12.5;
    ASSERT_TRUE(Registry::writeCommand(seek, world.registry, world.runtime->wallNow()));
    world.runtime->advance(Companion::commandInterval);
    world.runtime->runUntilIdle();
    EXPECT_TRUE(Registry::takeResult(seek.id, world.registry));
    EXPECT_EQ(world.workstation->carried.size(), 2u);
}

TEST(Companion, KeepsTheSongFileFreshOnlyWithWhatTheWorkstationKnows) {
    CompanionWorld world;
    world.companion->start();
    world.runtime->runUntilIdle();
    EXPECT_FALSE(Registry::readSong(world.registry, world.runtime->wallNow()));
    Monitor::SongInfo song;
    song.stoppedSeconds = 4.5;
    world.workstation->knownSong = song;
    // The song never changes, yet the file must be written again to stay fresh, because readSong
    // judges it against the wall clock.
    for (int round = 0; round < 20; ++round) {
        world.runtime->advance(Companion::songInterval);
        world.runtime->runUntilIdle();
        EXPECT_EQ(Registry::readSong(world.registry, world.runtime->wallNow()), song);
    }
    // What the workstation no longer knows leaves at once, not 30 s later.
    world.workstation->knownSong.reset();
    world.runtime->advance(Companion::songInterval);
    world.runtime->runUntilIdle();
    // Looks for the file itself, since readSong would also find nothing in one that is merely
    // stale.
    EXPECT_FALSE(std::filesystem::exists(world.registry / "song.json"));

    world.workstation->knownSong = song;
    world.runtime->advance(Companion::songInterval);
    world.runtime->runUntilIdle();
    ASSERT_TRUE(std::filesystem::exists(world.registry / "song.json"));
    // A plain stop, not a hand-over, so the companion takes its own song file with it.
    world.companion->stop();
    world.runtime->runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(world.registry / "song.json"));
}

TEST(Companion, LeavesASongFileItDidNotWriteAlone) {
    CompanionWorld world;
    Monitor::SongInfo song;
    song.stoppedSeconds = 1;
    // The workstation here knows no song, so this file comes from someone else. Having no song
    // must not be taken as a reason to delete it, neither at a song round nor on stop: the
    // companion removes only what it wrote itself.
    ASSERT_TRUE(Registry::writeSong(song, world.registry, world.runtime->wallNow()));
    world.companion->start();
    world.runtime->advance(Companion::songInterval);
    world.runtime->runUntilIdle();
    world.companion->stop();
    world.runtime->runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(world.registry / "song.json"));
}

TEST(Companion, RemovesResultsNobodyTookAfterTheLongestTimeOut) {
    CompanionWorld world;
    world.companion->start();
    world.runtime->runUntilIdle();
    // Writes a command and returns its id, which also names the result file. EXPECT is used
    // because a failing ASSERT returns without a value, which a lambda that returns an id cannot
    // do.
    const auto command = [&] {
        Monitor::TransportCommand play;
        play.id = Platform::UUID::random();
        play.action = Monitor::TransportCommand::Action::play;
        EXPECT_TRUE(Registry::writeCommand(play, world.registry, world.runtime->wallNow()));
        return play.id;
    };
    const auto result = [&](const Platform::UUID& id) {
        return world.registry / "results" / (id.uuidString() + ".json");
    };
    const auto early = command();
    // The early command is answered near 0 and the late one near resultLifetime - 10. After 20 s
    // more the early result is about 10 s past its lifetime, while the late one is only about 20 s
    // old and must stay.
    world.runtime->advance(Companion::resultLifetime - 10);
    world.runtime->runUntilIdle();
    const auto late = command();
    world.runtime->advance(20);
    world.runtime->runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(result(early)));
    EXPECT_TRUE(std::filesystem::exists(result(late)));
    EXPECT_TRUE(Registry::takeResult(late, world.registry));
}

TEST(Companion, TroubleWithTheRegistryIsSaidOnceNotEveryRound) {
    CompanionWorld world;
    std::filesystem::remove_all(world.registry);
    // The temporary stream closes at the end of the statement, leaving a regular file at the
    // registry's path, so nothing can be written beneath it.
    std::ofstream(world.registry) << "a file where the directory should be";
    world.companion->start();
    for (int round = 0; round < 5; ++round) {
        world.runtime->advance(Companion::advertiseInterval);
        world.runtime->runUntilIdle();
    }
    // Each of the five rounds meets the same obstacle, but only the first may speak.
    ASSERT_EQ(world.said.size(), 1u);
    // rfind with position 0 tests for a prefix. What follows it is left open, since the wording of
    // the reason may differ between systems.
    EXPECT_EQ(world.said[0].rfind("cannot write advertiser.json: ", 0), 0u) << world.said[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(world.registry)) << "it deleted a file";
}

TEST(Companion, ARemovedRegistryIsNotMadeAgainButServedOnceAPlugInMakesIt) {
    CompanionWorld world;
    world.instance(first, 50001);
    Monitor::SongInfo song;
    world.workstation->knownSong = song;
    world.companion->start();
    world.runtime->runUntilIdle();
    // Takes the instance's entry, the status and the song file away together, while the companion
    // still has a song to write and a service published.
    std::filesystem::remove_all(world.registry);
    for (int round = 0; round < 3; ++round) {
        world.runtime->advance(Companion::songInterval);
        world.runtime->runUntilIdle();
    }
    EXPECT_FALSE(std::filesystem::exists(world.registry));
    // Several rounds pass without the directory, and the wait is announced once.
    EXPECT_EQ(world.said,
              std::vector<std::string>{"no registry directory at " + world.registry.string() +
                                       ": waiting for a plug-in to make it"});
    // A plain stop normally leaves a last status and removes the song file. With the directory
    // gone it must do neither in a way that brings the directory back.
    world.companion->stop();
    world.runtime->runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(world.registry)) << "made again on stop";
}

TEST(Companion, ServesARegistryMadeAgain) {
    CompanionWorld world;
    world.companion->start();
    world.runtime->runUntilIdle();
    std::filesystem::remove_all(world.registry);
    // A full round runs without the directory first, so the companion has met its absence before
    // it returns.
    world.runtime->advance(Companion::advertiseInterval);
    world.runtime->runUntilIdle();
    // Writing the entry makes the directory again, as a plug-in would. The same companion must
    // then pick up the instance without a restart.
    world.instance(first, 50001);
    world.runtime->advance(Companion::advertiseInterval);
    world.runtime->runUntilIdle();
    EXPECT_EQ(world.status().entries[first].state, State::registering);
    EXPECT_EQ(world.dnssd->published.size(), 1u);
}

TEST(JackWorkstation, WhatEachActionComesToOnJACK) {
    using Action = Monitor::TransportCommand::Action;
    using Outcome = Monitor::TransportResult::Outcome;
    // The expected outcome with a JACK server running and with none. JACK's transport can start,
    // stop and move to a position, so only those three depend on the server. It has no loop, solo
    // or overview, so for these a running server would change nothing and the answer is notApplied
    // both times.
    const struct Case {
        Action action;
        Outcome running, noServer;
    } cases[] = {
        {Action::play, Outcome::done, Outcome::logicNotRunning},
        {Action::stop, Outcome::done, Outcome::logicNotRunning},
        {Action::seek, Outcome::done, Outcome::logicNotRunning},
        {Action::overview, Outcome::notApplied, Outcome::notApplied},
        {Action::loop, Outcome::notApplied, Outcome::notApplied},
        {Action::loopOn, Outcome::notApplied, Outcome::notApplied},
        {Action::loopOff, Outcome::notApplied, Outcome::notApplied},
        {Action::solo, Outcome::notApplied, Outcome::notApplied},
        {Action::clearSolo, Outcome::notApplied, Outcome::notApplied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jackOutcome(c.action, true), c.running);
        EXPECT_EQ(jackOutcome(c.action, false), c.noServer);
    }
}

}  // namespace
}  // namespace KaldroCompanion
