// A stranger or a paired phone against the link controller: nothing cheap it does may cost
// the computer much, and the link's own restarts must not leave it half up.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "ScriptedPeer.h"

namespace KALDROMonitorAU {
namespace {

using Kind = Monitor::ControlMessage::Kind;
using Outcome = Monitor::TransportResult::Outcome;
using PeerStatus = Monitor::PeerStatus;

// The fresh random ID keeps commands apart: each pending one is a file of its own in the registry,
// so repeated calls can be counted.
Monitor::TransportCommand play() {
    Monitor::TransportCommand command;
    command.id = Platform::UUID::random();
    command.action = Monitor::TransportCommand::Action::play;
    return command;
}

// Counts the files renamed into place in a directory (an atomic write ends with one).
class RenameCounter {
  public:
    // The directory is created before the watch is added, because inotify cannot watch a path that
    // does not exist. Renames before this point are not counted.
    explicit RenameCounter(const std::filesystem::path& directory)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::filesystem::create_directories(directory);
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO) >= 0;
    }
    ~RenameCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return watching_; }
    // Drains the queued events and returns the running total since construction, not the number
    // since the last call. Events for other names are consumed and dropped, so one counter should
    // be asked about one name only.
    std::size_t take(const std::string& name) {
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            const auto count = ::read(fd_, buffer, sizeof buffer);
            // The descriptor is non-blocking: once the queue is empty, read returns -1 and the
            // loop ends instead of waiting.
            if (count <= 0) break;
            for (char* at = buffer; at < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name == event->name) ++renamed_;
                // Events vary in size: len counts the name with its zero padding, so the next
                // header starts right after it.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return renamed_;
    }

  private:
    int fd_;
    bool watching_ = false;
    std::size_t renamed_ = 0;
};

TEST_F(LinkTest, AThousandConnectsAndClosesWriteTheEntryAHandfulOfTimes) {
    activate();
    RenameCounter writes(world.registry / "instances");
    ASSERT_TRUE(writes.watching());
    const auto entry = link->instanceID() + ".json";
    // Running the queue after the connect and again after the cancel makes the host see both, 2000
    // changes in all, rather than a pair that cancels out.
    for (int i = 0; i < 1000; ++i) {
        auto stranger = TestSupport::ScriptedPeer::start(
            world.network->connection(portOf(link), "198.51.100.7"), phoneQueue);
        run();
        stranger->cancel();
        run();
    }
    // Gives a delayed write time to land, so that it is counted too.
    advance(1.0);
    EXPECT_LE(writes.take(entry), 3u);
    EXPECT_TRUE(entryOf(link).has_value());
}

TEST_F(LinkTest, APhonesTenThousandCommandsLeaveAtMostItsSharePending) {
    companion.advertise();
    activate();
    auto& flooding = phone("iphone-flood");
    for (int i = 0; i < 10000; ++i) flooding.command(play());
    run();
    std::size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(world.registry / "commands")) {
        if (item.path().extension() == ".json") ++files;
    }
    // The companion answers nothing here, so accepted commands stay on disk. With a share of 8,
    // for example, 8 files would remain and 9992 results would come back.
    const auto share = static_cast<std::size_t>(Link::maxPendingCommandsPerPeer);
    EXPECT_EQ(files, share);
    EXPECT_EQ(flooding.messagesOf(Kind::transportResult).size(), 10000u - share)
        << "the rest are answered at once";
}

TEST_F(LinkTest, ShutdownThenActivateWithoutTheQueueRunningLeavesTheHostUp) {
    activate();
    ASSERT_NE(portOf(link), 0);
    // No run() between these two calls: whatever shutdown left on the queue executes only after
    // activate was called, and must not take down the new listener.
    link->shutdown();
    link->activate(2, feed.ring, feed.tap, rate);
    advance(1.0);
    EXPECT_TRUE(
        link->host()->snapshot().listener.is<Monitor::MonitorHost::ListenerState::Listening>());
    EXPECT_NE(portOf(link), 0);
    EXPECT_TRUE(entryOf(link).has_value());
    auto& iphone = phone();
    EXPECT_TRUE(iphone.isTrusted());
}

// What the link's reviews found untested.

TEST_F(LinkTest, WithoutAnAudioSocketThePhoneLearnsPortZeroAndControlStillWorks) {
    auto collaborators = world.collaborators();
    // Every attempt to open a socket fails as if the process had run out of descriptors. It is set
    // before Link::make, which receives these collaborators.
    collaborators.senderOptions.sockets.socket = [](int, int, int) {
        errno = EMFILE;
        return -1;
    };
    links.push_back(Link::make(collaborators));
    const auto made = links.back();
    companion.advertise();
    activate(made);
    auto& iphone = phone("iphone-1", made);
    const auto info = iphone.streamInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->udpPort, 0);
    iphone.command(play());
    run();
    companion.answerCommands();
    advance(0.1);
    EXPECT_EQ(iphone.messagesOf(Kind::transportResult).size(), 1u);
}

TEST_F(LinkTest, TransportFromBeforeTheSendersBaseNeverReachesAPhone) {
    render(4800);  // the sender's stream starts past these frames
    activate();
    auto& iphone = phone();
    feed.tapWriter.record(0, 0, true, false, false, 128, 120, 4, 4);
    advance(0.3);
    EXPECT_TRUE(iphone.messagesOf(Kind::transport).empty());
}

TEST_F(LinkTest, AStaleAdvertiserStatusSkipsTheSongRelay) {
    Monitor::SongInfo song;
    song.projectName = "Demo";
    companion.publishSong(song);
    Monitor::MonitorRegistry::AdvertiserStatus stale;
    // The song file itself is in place, so the minute-old status is what must hold the relay back.
    stale.updatedAt = now() - 60;
    ASSERT_TRUE(Monitor::MonitorRegistry::writeAdvertiser(stale, world.registry));
    activate();
    auto& iphone = phone();
    advance(4.0);
    EXPECT_TRUE(iphone.messagesOf(Kind::song).empty());
}

TEST_F(LinkTest, ANackWithoutACurrentSenderResendsNothing) {
    activate();
    auto& iphone = phone();
    const auto info = iphone.streamInfo();
    ASSERT_TRUE(info.has_value());
    iphone.subscribe();
    renderFor(0.1);
    // Empties the phone's socket of audio already sent, so that a packet arriving after the nack
    // could only be a resend.
    while (iphone.receivePacket(std::chrono::milliseconds(100))) {
    }
    // The stream ID was read beforehand, so the nack names a stream that did exist. The control
    // connection outlives the deactivation, as the last check shows.
    link->deactivate();
    run();
    iphone.nack(info->streamID, {0, 1, 2});
    run();
    EXPECT_FALSE(iphone.receivePacket(std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(iphone.status().is<PeerStatus::Connected>());
}

}  // namespace
}  // namespace KALDROMonitorAU
