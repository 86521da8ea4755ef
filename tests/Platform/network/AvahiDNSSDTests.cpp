/*
 * Exercises the Avahi-backed DNSSD in three stages: its error mapping, its work against a running
 * daemon, and the listeners and connections that AsioNetwork builds on it. Callbacks arrive on a
 * dispatch queue and append to mutex-guarded logs, while the test thread polls copies of those
 * logs until a condition holds or time runs out. Tests that touch the daemon run only when the
 * sandbox variable is set, and the last one also kills that daemon and starts it again. Handles
 * returned by publishing and browsing stay in scope for as long as their effect is needed.
 */
#include "Platform/network/AvahiDNSSD.h"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/dispatch/ThreadedRuntime.h"
#include "Platform/network/AsioNetwork.h"
#include "UdpPeer.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;
using TXT = std::map<std::string, std::string>;
using TestSupport::eventually;

// Announcing on the daemon takes a probe of about a second; a restart takes a few.
constexpr auto patience = std::chrono::seconds(20);
const std::string monitorType = "_kaldro-mon._tcp";

// Builds the wire form of a TXT record: each entry is one length byte followed by key=value. The
// pair v and 1 becomes the bytes 3, 'v', '=', '1'. An entry may have at most 255 bytes, because
// its length has to fit that single byte.
Bytes txtRecord(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    Bytes record;
    for (const auto& [key, value] : pairs) {
        const auto entry = key + "=" + value;
        record.push_back(static_cast<std::uint8_t>(entry.size()));
        record.insert(record.end(), entry.begin(), entry.end());
    }
    return record;
}

// Polls for conditions that start processes: every few milliseconds, not continuously.
template <class Condition>
bool slowlyEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and one that becomes true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Exit status 0 from the check means a daemon is running. Each call starts a shell and a process,
// which is why loops around it use slowlyEventually.
bool daemonRuns() {
    return std::system("avahi-daemon --check 2>/dev/null") == 0;
}

// A test that stops the daemon leaves one running for the tests after it, even when it fails
// halfway.
class DaemonComesBack {
  public:
    explicit DaemonComesBack(std::string start) : start_(std::move(start)) {}
    ~DaemonComesBack() {
        // A test that got as far as its own restart leaves a running daemon, and starting a second
        // one is skipped. The check is an EXPECT because GoogleTest's fatal assertions return from
        // the function and can't be used in a destructor.
        if (!daemonRuns()) {
            EXPECT_EQ(std::system(start_.c_str()), 0) << start_;
        }
    }
    // A copy would run the destructor's check and restart a second time, at a moment the test did
    // not choose.
    DaemonComesBack(const DaemonComesBack&) = delete;
    DaemonComesBack& operator=(const DaemonComesBack&) = delete;

  private:
    std::string start_;
};

// What a browser reported on its queue.
struct BrowserLog {
    std::mutex lock;
    std::vector<NWBrowser::State> states;                 // guarded by lock
    std::vector<NWBrowser::Result> results;               // guarded by lock: the latest set
    std::vector<std::vector<NWBrowser::Result>> reports;  // guarded by lock

    // Returns a copy taken under the lock, so callers can compare it while the queue goes on
    // appending. Empty until the first state is reported.
    std::optional<NWBrowser::State> lastState() {
        std::lock_guard guard(lock);
        if (states.empty()) return std::nullopt;
        return states.back();
    }
    bool isIn(NWBrowser::State::Case kind) {
        // No lock is taken here: lastState takes it, and std::mutex can't be locked twice by the
        // same thread.
        const auto state = lastState();
        return state && state->kind == kind;
    }
    // Searches only the latest set, so a service that was found and then withdrawn gives nullopt
    // again. Tests rely on that to see a service disappear.
    std::optional<NWBrowser::Result> result(const std::string& name) {
        std::lock_guard guard(lock);
        for (const auto& result : results) {
            const auto* service = result.endpoint.asService();
            if (service && service->name == name) return result;
        }
        return std::nullopt;
    }
    // Looks through the whole history, because lastState would hide a failure that was followed by
    // a recovery.
    bool everFailed() {
        std::lock_guard guard(lock);
        for (const auto& state : states) {
            if (state.kind == NWBrowser::State::Case::failed) return true;
        }
        return false;
    }
};

// Both handlers are set before start, so the first state is recorded too. They share ownership of
// the log, which therefore lives as long as either the test or the browser's handlers hold it.
std::shared_ptr<BrowserLog> startLogged(NWBrowser& browser,
                                        const std::shared_ptr<DispatchQueue>& queue) {
    auto log = std::make_shared<BrowserLog>();
    browser.setStateUpdateHandler([log](const NWBrowser::State& state) {
        std::lock_guard guard(log->lock);
        log->states.push_back(state);
    });
    browser.setBrowseResultsChangedHandler([log](const std::vector<NWBrowser::Result>& results) {
        std::lock_guard guard(log->lock);
        // Each report carries the complete set, so it replaces the previous one instead of being
        // merged into it.
        log->results = results;
        log->reports.push_back(results);
    });
    browser.start(queue);
    return log;
}

// What a registration (or a listener's) reported on its queue.
struct RegistrationLog {
    std::mutex lock;
    std::vector<NWListener::RegistrationChange> changes;  // guarded by lock
    std::vector<NWError> failures;                        // guarded by lock

    // Counts every add since publishing began. A service registered again after a daemon restart
    // counts twice, which is how the restart test recognises the second registration.
    std::size_t adds() {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(
            std::count_if(changes.begin(), changes.end(), [](const auto& change) {
                return change.kind == NWListener::RegistrationChange::Kind::add;
            }));
    }
    // Walks backwards to find the newest add, so a service that was renamed or registered again
    // shows its current name. The endpoint of an add must be a service, since it is dereferenced
    // without a check.
    std::optional<NWEndpoint::Service> added() {
        std::lock_guard guard(lock);
        for (auto at = changes.rbegin(); at != changes.rend(); ++at) {
            if (at->kind == NWListener::RegistrationChange::Kind::add) {
                return *at->endpoint.asService();
            }
        }
        return std::nullopt;
    }
    // Any earlier failure matches, not just the last one, so the answer stays true after the
    // registration has recovered.
    bool failedWith(const NWError& error) {
        std::lock_guard guard(lock);
        return std::find(failures.begin(), failures.end(), error) != failures.end();
    }
};

struct Published {
    // Owns the publication: resetting or destroying it withdraws the service, so a test keeps the
    // whole struct for as long as the service should be visible.
    std::unique_ptr<DNSSD::Registration> registration;
    std::shared_ptr<RegistrationLog> log;
};

// Refusals come through the failure handler and not through the return value, so callers have to
// poll the log to learn how publishing went.
Published publishLogged(DNSSD& dnssd, NWListener::Service service, std::uint16_t port,
                        const std::shared_ptr<DispatchQueue>& queue) {
    auto log = std::make_shared<RegistrationLog>();
    auto registration = dnssd.publish(
        service, port, queue,
        [log](const NWListener::RegistrationChange& change) {
            std::lock_guard guard(log->lock);
            log->changes.push_back(change);
        },
        [log](const NWError& error) {
            std::lock_guard guard(log->lock);
            log->failures.push_back(error);
        });
    return {std::move(registration), log};
}

// The three TXT pairs derive from the name: Studio A gets id=Studio A-id, name=Studio A and v=1.
// studioTXT holds the same pairs in decoded form, and the two must change together.
NWListener::Service studio(const std::string& name, const std::string& type) {
    return {name, type, std::nullopt,
            txtRecord({{"id", name + "-id"}, {"name", name}, {"v", "1"}})};
}

// What a browser should report for a service made by studio: the same pairs as a map, so their
// order in the record does not matter to the comparison.
TXT studioTXT(const std::string& name) {
    return {{"id", name + "-id"}, {"name", name}, {"v", "1"}};
}

// Turns the asynchronous resolve into a blocking call for the test thread. A resolution that
// doesn't complete within the patience becomes an error value, so the test fails with a message
// instead of hanging.
DNSSD::Resolved resolveNow(DNSSD& dnssd, const NWEndpoint::Service& service,
                           const std::shared_ptr<DispatchQueue>& queue) {
    // Shared with the completion, so one that arrives after the wait has given up still has a
    // promise to write to. The completion must come once, as a second set_value throws.
    auto promise = std::make_shared<std::promise<DNSSD::Resolved>>();
    auto future = promise->get_future();
    dnssd.resolve(service, queue,
                  [promise](DNSSD::Resolved resolved) { promise->set_value(std::move(resolved)); });
    if (future.wait_for(patience) != std::future_status::ready) {
        return tl::unexpected(NWError::other("the resolution never completed"));
    }
    return future.get();
}

// MARK: errors

TEST(AvahiErrors, EachAvahiErrorHasItsDNSSDCode) {
    // The expected codes are written as numbers, so the test also pins the values behind the
    // DNSSDError constants. Several Avahi errors share one code: no daemon and disconnected both
    // give -65563. The last two rows show that AVAHI_ERR_MAX and a number beyond it, -1000, fall
    // back to -65537.
    const std::vector<std::pair<int, std::int32_t>> table{
        {AVAHI_OK, 0},
        {AVAHI_ERR_NO_DAEMON, -65563},
        {AVAHI_ERR_DISCONNECTED, -65563},
        {AVAHI_ERR_ACCESS_DENIED, -65570},
        {AVAHI_ERR_NOT_PERMITTED, -65570},
        {AVAHI_ERR_COLLISION, -65548},
        {AVAHI_ERR_TIMEOUT, -65568},
        {AVAHI_ERR_NO_MEMORY, -65539},
        {AVAHI_ERR_INVALID_ARGUMENT, -65540},
        {AVAHI_ERR_INVALID_SERVICE_NAME, -65540},
        {AVAHI_ERR_INVALID_SERVICE_TYPE, -65540},
        {AVAHI_ERR_INVALID_DOMAIN_NAME, -65540},
        {AVAHI_ERR_INVALID_PORT, -65540},
        {AVAHI_ERR_INVALID_FLAGS, -65540},
        {AVAHI_ERR_NOT_FOUND, -65538},
        {AVAHI_ERR_DNS_NXDOMAIN, -65538},
        {AVAHI_ERR_FAILURE, -65537},
        {AVAHI_ERR_BAD_STATE, -65537},
        {AVAHI_ERR_DBUS_ERROR, -65537},
        {AVAHI_ERR_OS, -65537},
        {AVAHI_ERR_TOO_MANY_CLIENTS, -65537},
        {AVAHI_ERR_VERSION_MISMATCH, -65537},
        {AVAHI_ERR_MAX, -65537},
        {-1000, -65537},
    };
    for (const auto& [avahi, dnssd] : table) {
        EXPECT_EQ(dnssdErrorFromAvahi(avahi), dnssd) << avahi << ": " << avahi_strerror(avahi);
    }
}

// Complements the table above: it checks no particular pairing, only that each error the installed
// Avahi headers define lands on one of these eight codes.
TEST(AvahiErrors, EveryAvahiErrorBecomesADNSSDCode) {
    const std::set<std::int32_t> codes{DNSSDError::unknown,           DNSSDError::noSuchName,
                                       DNSSDError::noMemory,          DNSSDError::badParam,
                                       DNSSDError::nameConflict,      DNSSDError::timeout,
                                       DNSSDError::serviceNotRunning, DNSSDError::policyDenied};
    // Avahi's errors are negative and count down from AVAHI_ERR_FAILURE, which is -1.
    // AVAHI_ERR_MAX marks the end of the range and is not an error itself, so the loop stops
    // before it.
    for (int avahi = AVAHI_ERR_FAILURE; avahi > AVAHI_ERR_MAX; --avahi) {
        EXPECT_TRUE(codes.contains(dnssdErrorFromAvahi(avahi))) << avahi_strerror(avahi);
    }
}

// MARK: against the daemon

class AvahiDNSSDTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Checked before a client is made, so without the sandbox nothing here contacts a daemon.
        // A fatal failure in SetUp also keeps the test body from running.
        ASSERT_NE(std::getenv("KALDRO_DNSSD_SANDBOX"), nullptr)
            << "these tests need a private Avahi daemon: run them through "
               "scripts/dnssd-sandbox (ctest -L dnssd does)";
        dnssd = AvahiDNSSD::make();
        ASSERT_NE(dnssd, nullptr) << "Avahi's thread did not start";
    }

    // Whatever is still queued runs before the logs and the runtime go.
    void drain() {
        // Each round queues a marker and waits for it. Work running in one round may queue more
        // behind that marker, and the next round waits for that, so three rounds cover short
        // chains of follow-up work. Call it from the test thread: a block on the queue would wait
        // for a marker that can't run before it returns.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> drained;
            queue->async([&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }

    // Declared before the queue, whose initializer calls makeQueue on it. Members are destroyed in
    // reverse, so the fixture lets go of the backend first and of the runtime last.
    std::shared_ptr<ThreadedRuntime> runtime = std::make_shared<ThreadedRuntime>(2);
    std::shared_ptr<DispatchQueue> queue = runtime->makeQueue("test.dnssd");
    std::shared_ptr<AvahiDNSSD> dnssd;
};

TEST_F(AvahiDNSSDTest, PublishedServicesAreBrowsedWithTheirTXTRecordsAndResolveToLoopback) {
    // Publishing goes through a second client, so what the browser sees has travelled through the
    // daemon and not merely within one object.
    const auto publisher = AvahiDNSSD::make();
    ASSERT_NE(publisher, nullptr);
    const auto studioB = publishLogged(*publisher, studio("Studio B", monitorType), 41002, queue);
    const auto studioA = publishLogged(*publisher, studio("Studio A", monitorType), 41001, queue);

    const auto browser = dnssd->makeBrowser({monitorType, std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    ASSERT_TRUE(
        eventually([&] { return log->result("Studio A") && log->result("Studio B"); }, patience));
    EXPECT_TRUE(log->isIn(NWBrowser::State::Case::ready));
    EXPECT_EQ(log->result("Studio A")->endpoint,
              NWEndpoint::service("Studio A", monitorType, "local"));
    EXPECT_EQ(log->result("Studio A")->txt, studioTXT("Studio A"));
    EXPECT_EQ(log->result("Studio B")->txt, studioTXT("Studio B"));
    // The browser may see the service before its publisher hears that it was established.
    ASSERT_TRUE(eventually([&] { return studioA.log->adds() == 1; }, patience));
    EXPECT_EQ(studioA.log->added(), (NWEndpoint::Service{"Studio A", monitorType, "local"}));

    // Browsing yields only a name, type and domain, while resolving yields the address and port to
    // connect to. Studio A was published with port 41001, and the sandbox's daemon answers with
    // loopback.
    const auto resolved = resolveNow(*dnssd, {"Studio A", monitorType, "local"}, queue);
    ASSERT_TRUE(resolved) << resolved.error().description();
    EXPECT_EQ(*resolved, (NWEndpoint::HostPort{"127.0.0.1", 41001}));

    browser->cancel();
    ASSERT_TRUE(eventually([&] { return log->isIn(NWBrowser::State::Case::cancelled); }));
    drain();
}

// Here a single backend both publishes and browses. Two services are used so that the test can
// tell the removal of one from the loss of the whole result set.
TEST_F(AvahiDNSSDTest, AWithdrawnServiceLeavesTheResults) {
    const std::string type = "_kaldro-wd._tcp";
    auto going = publishLogged(*dnssd, studio("Studio W", type), 41010, queue);
    const auto staying = publishLogged(*dnssd, studio("Studio V", type), 41011, queue);
    const auto browser = dnssd->makeBrowser({type, std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    ASSERT_TRUE(
        eventually([&] { return log->result("Studio W") && log->result("Studio V"); }, patience));

    // Destroying the handle is the withdrawal. The browser must have seen Studio W before this, or
    // its absence below would prove nothing.
    going.registration.reset();
    ASSERT_TRUE(eventually([&] { return !log->result("Studio W"); }, patience));
    EXPECT_TRUE(log->result("Studio V"));
    browser->cancel();
    drain();
}

TEST_F(AvahiDNSSDTest, ATakenNameIsPublishedUnderAnother) {
    const auto first = publishLogged(*dnssd, studio("Studio C", monitorType), 41003, queue);
    // The first service has to be established before the second asks for the name, otherwise
    // either of them might be the one renamed.
    ASSERT_TRUE(eventually([&] { return first.log->adds() == 1; }, patience));
    EXPECT_EQ(first.log->added()->name, "Studio C");

    const auto other = AvahiDNSSD::make();
    ASSERT_NE(other, nullptr);
    const auto second = publishLogged(*other, studio("Studio C", monitorType), 41004, queue);
    ASSERT_TRUE(eventually([&] { return second.log->adds() == 1; }, patience));
    const auto renamed = second.log->added()->name;
    EXPECT_NE(renamed, "Studio C");
    // rfind with position 0 is a prefix test: it gives 0 only when the text starts with Studio C.
    // Whatever Avahi appends to make the name unique, such as a number, is left open.
    EXPECT_EQ(renamed.rfind("Studio C", 0), 0u) << renamed;
    // added returns the newest add, so this would also notice if the first service had been
    // renamed in the conflict.
    EXPECT_EQ(first.log->added()->name, "Studio C");
    drain();
}

TEST_F(AvahiDNSSDTest, WhatAvahiRefusesFailsWithBadParam) {
    const auto browser = dnssd->makeBrowser({"not a service type", std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    // The whole state is compared, error included: failing for some other reason, such as a
    // missing daemon, would not match.
    const NWBrowser::State refused{NWBrowser::State::Case::failed,
                                   NWError::dns(DNSSDError::badParam)};
    ASSERT_TRUE(eventually([&] { return log->lastState() == refused; }, patience));

    auto service = studio("Studio T", monitorType);
    // The length byte promises nine bytes but only three follow, so the record can't be split into
    // entries and publishing has to report badParam.
    service.txtRecord = {9, 'i', 'd', '='};  // a length past the end
    const auto truncated = publishLogged(*dnssd, service, 41007, queue);
    ASSERT_TRUE(eventually(
        [&] { return truncated.log->failedWith(NWError::dns(DNSSDError::badParam)); }, patience));
    drain();
}

TEST_F(AvahiDNSSDTest, ABrowserThatOutlivesItsBackendFailsWithoutADaemon) {
    const auto browser = dnssd->makeBrowser({monitorType, std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    ASSERT_TRUE(eventually([&] { return log->isIn(NWBrowser::State::Case::ready); }, patience));
    // Drops the fixture's reference while the browser lives on. The browser then fails instead of
    // waiting as it does during a restart, because no backend is left to reconnect for it.
    dnssd.reset();
    ASSERT_TRUE(eventually(
        [&] {
            return log->lastState() ==
                   NWBrowser::State{NWBrowser::State::Case::failed,
                                    NWError::dns(DNSSDError::serviceNotRunning)};
        },
        patience));
    browser->cancel();
    ASSERT_TRUE(eventually([&] { return log->isIn(NWBrowser::State::Case::cancelled); }));
    drain();
}

// MARK: through the network

// One end of a TCP connection, recording what happens to it.
struct End {
    std::shared_ptr<NWConnection> connection;
    std::mutex lock;
    std::vector<NWConnection::State> states;  // guarded by lock
    Bytes received;                           // guarded by lock

    // The handler captures a bare this, so an End must outlive every handler that may report to
    // it. The fixture ensures that by owning the Ends and draining the queue after cancelling
    // their connections.
    void start(const std::shared_ptr<DispatchQueue>& queue) {
        connection->setStateUpdateHandler([this](const NWConnection::State& state) {
            std::lock_guard guard(lock);
            states.push_back(state);
        });
        connection->start(queue);
    }
    // Reads in a loop that feeds itself: each completion stores its bytes and queues the next
    // receive, until the stream ends or an error comes. A minimum of 1 delivers data as soon as
    // there is some.
    void keepReading(const std::shared_ptr<DispatchQueue>& queue) {
        queue->async([this, queue] {
            connection->receive(
                1, 65536,
                [this, queue](Bytes bytes, bool done, const std::optional<NWError>& error) {
                    std::lock_guard guard(lock);
                    received.insert(received.end(), bytes.begin(), bytes.end());
                    // The lock is still held at this point. That works because keepReading only
                    // posts a block to the queue and does not take the lock itself.
                    if (!done && !error) keepReading(queue);
                });
        });
    }
    std::optional<NWConnection::State> lastState() {
        std::lock_guard guard(lock);
        if (states.empty()) return std::nullopt;
        return states.back();
    }
    bool isIn(NWConnection::State::Case kind) {
        const auto state = lastState();
        return state && state->kind == kind;
    }
    Bytes receivedBytes() {
        std::lock_guard guard(lock);
        return received;
    }
};

class AvahiNetworkTest : public AvahiDNSSDTest {
  protected:
    void SetUp() override {
        AvahiDNSSDTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the network would be built on a backend that may be null.
        if (HasFatalFailure()) return;
        network = std::make_shared<AsioNetwork>(runtime, dnssd);
    }
    // Sockets go before their runtime; the ends after every handler that may report to them.
    void TearDown() override {
        if (listener) listener->cancel();
        drain();  // the listener accepts nothing more: the ends stay as they are
        // The pointers are copied so that endsLock is free again before the connections are
        // cancelled. They stay valid because Ends live on the heap and are not removed from the
        // vector.
        std::vector<End*> all;
        {
            std::lock_guard guard(endsLock);
            for (auto& end : ends) all.push_back(end.get());
        }
        for (auto* end : all) end->connection->cancel();
        // Cancelling reports one more state to each End, so those handlers have to run before the
        // connections and the network are let go.
        drain();
        listener.reset();
        for (auto* end : all) end->connection.reset();
        network.reset();
    }

    // Called both by the test thread and by accept handlers on the queue, hence the lock. The
    // returned reference survives later growth of the vector, which moves the unique_ptrs but not
    // the Ends they own.
    End& end(std::shared_ptr<NWConnection> connection) {
        std::lock_guard guard(endsLock);
        ends.push_back(std::make_unique<End>());
        ends.back()->connection = std::move(connection);
        return *ends.back();
    }
    // Gives nullptr while no such end exists, so a test can poll for a connection that has not
    // been accepted yet.
    End* endAt(std::size_t index) {
        std::lock_guard guard(endsLock);
        return index < ends.size() ? ends[index].get() : nullptr;
    }

    std::mutex endsLock;
    std::vector<std::unique_ptr<End>> ends;  // guarded by endsLock
    std::shared_ptr<AsioNetwork> network;
    std::shared_ptr<NWListener> listener;
};

TEST_F(AvahiNetworkTest, AListenersServiceIsPublishedAndAConnectionToItsNameReachesIt) {
    const std::string type = "_kaldro-net._tcp";
    listener = network->makeListener(NWParameters{}).value();
    listener->setService(studio("Studio L", type));
    const auto registrations = std::make_shared<RegistrationLog>();
    listener->setServiceRegistrationUpdateHandler(
        [registrations](const NWListener::RegistrationChange& change) {
            std::lock_guard guard(registrations->lock);
            registrations->changes.push_back(change);
        });
    listener->setNewConnectionHandler([this](std::shared_ptr<NWConnection> connection) {
        auto& accepted = end(std::move(connection));
        accepted.start(queue);
        accepted.keepReading(queue);
    });
    listener->start(queue);
    ASSERT_TRUE(eventually([&] { return registrations->adds() == 1; }, patience));
    EXPECT_EQ(registrations->added(), (NWEndpoint::Service{"Studio L", type, "local"}));

    // Stored before it is started, so the client is end 0 and the connection the listener accepts
    // becomes end 1. The endAt(1) calls below depend on this order.
    auto& client = end(network->makeConnection(NWEndpoint::service("Studio L", type, "local"), {}));
    client.start(queue);
    ASSERT_TRUE(eventually([&] { return client.isIn(NWConnection::State::Case::ready); }, patience))
        << (client.lastState() && client.lastState()->error
                ? client.lastState()->error->description()
                : "no error");
    client.keepReading(queue);
    queue->async([&client] { client.connection->send({'p', 'i', 'n', 'g'}, nullptr); });
    // TCP may deliver the four bytes in pieces, so the test waits for the count and compares the
    // contents afterwards.
    ASSERT_TRUE(eventually([&] { return endAt(1) && endAt(1)->receivedBytes().size() == 4; }));
    EXPECT_EQ(endAt(1)->receivedBytes(), (Bytes{'p', 'i', 'n', 'g'}));
    queue->async([this] { endAt(1)->connection->send({'p', 'o', 'n', 'g'}, nullptr); });
    ASSERT_TRUE(eventually([&] { return client.receivedBytes().size() == 4; }));
    EXPECT_EQ(client.receivedBytes(), (Bytes{'p', 'o', 'n', 'g'}));

    // Cancelling the listener withdraws its service.
    const auto browser = dnssd->makeBrowser({type, std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    // The browser must find the service first. Only then does its absence after the cancel mean
    // that it was withdrawn and not that it was yet to be found.
    ASSERT_TRUE(eventually([&] { return log->result("Studio L").has_value(); }, patience));
    EXPECT_EQ(log->result("Studio L")->txt, studioTXT("Studio L"));
    listener->cancel();
    ASSERT_TRUE(eventually([&] { return !log->result("Studio L"); }, patience));
    browser->cancel();
}

TEST_F(AvahiNetworkTest, AConnectionToAnUnknownHostNameWaitsWithADNSError) {
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // machine. The connection is expected to wait, not to fail, and only the error's domain is
    // compared, so any DNS code passes.
    auto& client =
        end(network->makeConnection(NWEndpoint::hostPort("kaldro-no-such-host.invalid", 9), {}));
    client.start(queue);
    ASSERT_TRUE(
        eventually([&] { return client.isIn(NWConnection::State::Case::waiting); }, patience));
    const auto error = client.lastState()->error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, NWError::Domain::dns) << error->description();
}

// The service type is used by no other test here, so nothing can answer. The resolver's own time
// limit must be shorter than the patience for the waiting state to be seen.
TEST_F(AvahiNetworkTest, AConnectionToAServiceNobodyPublishedWaitsWithTheTimeOut) {
    auto& client = end(
        network->makeConnection(NWEndpoint::service("Nobody", "_kaldro-none._tcp", "local"), {}));
    client.start(queue);
    ASSERT_TRUE(
        eventually([&] { return client.isIn(NWConnection::State::Case::waiting); }, patience));
    EXPECT_EQ(client.lastState()->error, NWError::dns(DNSSDError::timeout));
}

TEST_F(AvahiNetworkTest, AHostNameConnectsThroughTheSystemResolver) {
    listener = network->makeListener(NWParameters{}).value();
    listener->setNewConnectionHandler([this](std::shared_ptr<NWConnection> connection) {
        end(std::move(connection)).start(queue);
    });
    listener->start(queue);
    // The port is read right after start without waiting for a state, so the listener has to know
    // it by then.
    auto& client =
        end(network->makeConnection(NWEndpoint::hostPort("localhost", *listener->port()), {}));
    client.start(queue);
    ASSERT_TRUE(eventually([&] { return client.isIn(NWConnection::State::Case::ready); }, patience))
        << (client.lastState() && client.lastState()->error
                ? client.lastState()->error->description()
                : "no error");
    // The connection keeps the endpoint it was given, with the host name, and does not replace it
    // with the address that name resolved to.
    EXPECT_EQ(client.connection->endpoint(), NWEndpoint::hostPort("localhost", *listener->port()));
}

// MARK: the daemon going away

TEST_F(AvahiDNSSDTest, BrowsersWaitWhileTheDaemonIsAwayAndComeBackWithIt) {
    const char* start = std::getenv("KALDRO_AVAHI_START");
    ASSERT_NE(start, nullptr) << "scripts/dnssd-sandbox says how to start its daemon again";
    // Declared before the publisher and the browsers, so it is destroyed after them, also when an
    // assertion ends the test early.
    const DaemonComesBack comesBack(start);
    const std::string type = "_kaldro-rst._tcp";
    const auto publisher = AvahiDNSSD::make();
    ASSERT_NE(publisher, nullptr);
    const auto studioR = publishLogged(*publisher, studio("Studio R", type), 41005, queue);
    const auto browser = dnssd->makeBrowser({type, std::nullopt, true});
    const auto log = startLogged(*browser, queue);
    ASSERT_TRUE(eventually([&] { return log->result("Studio R").has_value(); }, patience));
    ASSERT_TRUE(log->isIn(NWBrowser::State::Case::ready));

    ASSERT_EQ(std::system("avahi-daemon --kill"), 0);
    const NWBrowser::State away{NWBrowser::State::Case::waiting,
                                NWError::dns(DNSSDError::serviceNotRunning)};
    ASSERT_TRUE(eventually([&] { return log->lastState() == away; }, patience));
    ASSERT_TRUE(eventually([&] { return studioR.log->failedWith(away.error.value()); }, patience));
    // Clients may notice the lost connection before the process has exited. Waiting for the
    // process itself keeps the restart below from meeting the old daemon.
    ASSERT_TRUE(slowlyEventually([] { return !daemonRuns(); }));

    // Made while there is no daemon: it waits for one instead of failing.
    const auto late = AvahiDNSSD::make();
    ASSERT_NE(late, nullptr);
    const auto lateBrowser = late->makeBrowser({type, std::nullopt, true});
    const auto lateLog = startLogged(*lateBrowser, queue);
    ASSERT_TRUE(eventually([&] { return lateLog->lastState() == away; }, patience));
    // Unlike a browser, a resolution does not wait for the daemon to return: it completes at once
    // with the error that the browsers report while waiting.
    EXPECT_EQ(resolveNow(*dnssd, {"Studio R", type, "local"}, queue),
              DNSSD::Resolved(tl::unexpected(away.error.value())));

    ASSERT_EQ(std::system(start), 0);
    ASSERT_TRUE(eventually([&] { return log->isIn(NWBrowser::State::Case::ready); }, patience));
    // One add came from the first publication and the second comes after the restart. The test
    // does not publish Studio R again, so the publisher has to register it anew by itself.
    ASSERT_TRUE(eventually([&] { return studioR.log->adds() == 2; }, patience));
    ASSERT_TRUE(eventually([&] { return log->result("Studio R").has_value(); }, patience));
    EXPECT_EQ(log->result("Studio R")->txt, studioTXT("Studio R"));
    ASSERT_TRUE(eventually(
        [&] {
            return lateLog->isIn(NWBrowser::State::Case::ready) &&
                   lateLog->result("Studio R").has_value();
        },
        patience));
    EXPECT_EQ(lateLog->result("Studio R")->txt, studioTXT("Studio R"));

    // Browsing for real again, not only keeping what it had.
    const auto studioS = publishLogged(*publisher, studio("Studio S", type), 41006, queue);
    ASSERT_TRUE(eventually([&] { return log->result("Studio S").has_value(); }, patience));
    const auto resolved = resolveNow(*dnssd, {"Studio R", type, "local"}, queue);
    ASSERT_TRUE(resolved) << resolved.error().description();
    EXPECT_EQ(*resolved, (NWEndpoint::HostPort{"127.0.0.1", 41005}));
    // Checks the full history: the browser may have waited during the outage, but it must not have
    // passed through failed at any point.
    EXPECT_FALSE(log->everFailed());
    browser->cancel();
    lateBrowser->cancel();
    drain();
}

}  // namespace
}  // namespace Platform
