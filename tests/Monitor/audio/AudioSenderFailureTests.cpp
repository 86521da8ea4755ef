// The sender's failure paths, with its system calls replaced where the system would not fail
// on demand, and the prune of phones whose control connection has gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "AudioSenderRig.h"

using Monitor::AudioSender;
using SenderTesting::keyA;
using SenderTesting::keyB;
using SenderTesting::SenderRig;
using TestSupport::UdpPeer;

namespace {

// Counts the descriptors the sender closes (and really closes them).
struct CloseLog {
    std::mutex lock;
    std::vector<int> closed;  // guarded by lock

    std::function<int(int)> call() {
        return [this](int fd) {
            {
                std::lock_guard hold(lock);
                closed.push_back(fd);
            }
            return ::close(fd);
        };
    }
    std::size_t count() {
        std::lock_guard hold(lock);
        return closed.size();
    }
};

int failWith(int error) {
    errno = error;
    return -1;
}

struct StartFailure {
    const char* name;
    AudioSender::SenderError::Case kind;
    int error;
    std::size_t closedByStart;  // the socket is closed at once only when bind failed
};

class AudioSenderStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(AudioSenderStartFailure, ReportsTheStepAndErrnoAndLeavesNoSocketOpen) {
    const auto failure = GetParam();
    CloseLog closes;
    SenderRig rig(0, 128, [&](AudioSender::Options& options) {
        using Case = AudioSender::SenderError::Case;
        options.sockets.close = closes.call();
        if (failure.kind == Case::socket) {
            options.sockets.socket = [&](int, int, int) { return failWith(failure.error); };
        } else if (failure.kind == Case::bind) {
            options.sockets.bind = [&](int, const sockaddr*, socklen_t) {
                return failWith(failure.error);
            };
        } else {
            options.sockets.getsockname = [&](int, sockaddr*, socklen_t*) {
                return failWith(failure.error);
            };
        }
    });
    const auto started = rig.sender->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (AudioSender::SenderError{failure.kind, failure.error}));
    EXPECT_EQ(closes.count(), failure.closedByStart);
    rig.sender->stop();
    // Whatever start opened is closed by now, exactly once.
    EXPECT_EQ(closes.count(), failure.kind == AudioSender::SenderError::Case::socket ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    AudioSender, AudioSenderStartFailure,
    ::testing::Values(StartFailure{"socket", AudioSender::SenderError::Case::socket, EMFILE, 0},
                      StartFailure{"bind", AudioSender::SenderError::Case::bind, EADDRINUSE, 1},
                      StartFailure{"name", AudioSender::SenderError::Case::name, ENOBUFS, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(AudioSender, FailedSendsAreCountedLiveAndRetransmittedAndNeverRetried) {
    std::atomic<int> attempts{0};
    SenderRig rig(0, 128, [&](AudioSender::Options& options) {
        options.sockets.sendto = [&](int, const void*, std::size_t, int, const sockaddr*,
                                     socklen_t) -> ssize_t {
            ++attempts;
            errno = ENOBUFS;
            return -1;
        };
    });
    rig.start();
    UdpPeer phone(AF_INET);
    const auto peer = rig.addPhone(keyA);
    rig.subscribe(phone, keyA, 1);
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.writeFrames(3 * 128);
    ASSERT_TRUE(TestSupport::eventually([&] { return rig.sender->snapshot().sendFailures == 3; }));
    const std::uint32_t again[] = {0, 1};
    rig.sender->retransmit(peer, SenderRig::stream, again);
    const auto stats = rig.sender->snapshot();
    EXPECT_EQ(stats.sendFailures, 5u);
    EXPECT_EQ(stats.packetsSent + stats.retransmitsSent, 0u);
    EXPECT_EQ(attempts.load(), 5);
    EXPECT_FALSE(phone.receiveNow());
}

TEST(AudioSender, StopReturnsAtItsBoundWhileAThreadIsStuckAndClosesTheSocketWhenItLeaves) {
    std::mutex lock;
    std::condition_variable changed;
    bool stuck = false, released = false;  // guarded by lock
    CloseLog closes;
    SenderRig rig(0, 128, [&](AudioSender::Options& options) {
        options.stopWait = std::chrono::milliseconds(50);
        options.sockets.close = closes.call();
        options.sockets.recvfrom = [&](int, void*, std::size_t, int, sockaddr*,
                                       socklen_t*) -> ssize_t {
            std::unique_lock hold(lock);
            if (!released) {
                stuck = true;
                changed.notify_all();
                changed.wait(hold, [&] { return released; });  // as if stuck in the kernel
            }
            errno = EAGAIN;
            return -1;
        };
    });
    rig.start();
    {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return stuck; });
    }
    rig.sender->stop();  // would never return if it waited for the stuck thread
    EXPECT_EQ(closes.count(), 0u) << "closed under a thread still using it";
    {
        std::lock_guard hold(lock);
        released = true;
    }
    changed.notify_all();
    rig.sender.reset();
    EXPECT_TRUE(TestSupport::eventually([&] { return closes.count() == 1; }));
}

TEST(AudioSender, APhoneWhoseKeyIsGoneStopsHearingAtTheNextPruneWhileOthersGoOn) {
    SenderRig rig;
    rig.start();
    UdpPeer leaving(AF_INET), staying(AF_INET6);
    const auto leaver = rig.addPhone(keyA);
    rig.addPhone(keyB);
    rig.subscribe(leaving, keyA, 1);
    rig.subscribe(staying, keyB, 1);
    ASSERT_TRUE(rig.waitForSubscribers(2));
    rig.writeFrames(128);
    rig.expectPacket(leaving, keyA, 0);
    rig.expectPacket(staying, keyB, 0);

    // Its connection closed; its unsubscribe, if any, was refused for want of a key.
    rig.removePhone(leaver);
    rig.subscribe(leaving, keyA, 2, Monitor::AudioSubscribe::Kind::unsubscribe);
    ASSERT_TRUE(rig.waitForRejections(1));
    // Within the second, the prune has not run: the phone is still a subscriber.
    EXPECT_EQ(rig.sender->snapshot().subscribers, 2);

    rig.clock = rig.clock + 1.1;  // the next prune, long before its subscription would lapse
    ASSERT_TRUE(rig.waitForSubscribers(1));
    rig.writeFrames(256);
    rig.expectPacket(staying, keyB, 1);
    rig.expectPacket(staying, keyB, 2);  // by now block 1 went to every subscriber
    // Nothing after the prune: the packets it received came before the key went.
    EXPECT_FALSE(leaving.receiveNow());
}

}  // namespace
