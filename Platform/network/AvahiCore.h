#pragma once

// Inside the Avahi backend only: the connection to the daemon that its browsers, registrations
// and resolutions share, and the pieces they have in common.

#include <avahi-client/client.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "Platform/foundation/Bytes.h"
#include "Platform/network/AvahiDNSSD.h"
#include "Platform/network/AvahiErrors.h"
#include "Platform/network/DNSSD.h"

namespace Platform::Avahi {

using TXT = std::map<std::string, std::string>;

// Told when the daemon comes and goes. Every call runs with the poll locked: on Avahi's thread
// inside a callback, or under avahi_threaded_poll_lock.
class Session {
  public:
    virtual ~Session() = default;
    // The daemon answers: `state` is registering, running or collision.
    virtual void connected(AvahiClient* client, AvahiClientState state) = 0;
    // The daemon is not there (any more): the session drops its Avahi objects and waits.
    virtual void disconnected(int avahiError) = 0;
    // The backend goes away: the session drops its Avahi objects for good.
    virtual void shutDown() = 0;
};

inline bool isConnected(AvahiClientState state) {
    return state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_RUNNING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

inline NWError dnsError(int avahiError) {
    return NWError::dns(dnssdErrorFromAvahi(avahiError));
}

std::string takeAvahiString(char* text);

struct StringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// The DNS TXT wire form (length-prefixed strings) as Avahi's list, in the same order.
tl::expected<StringList, NWError> stringListFromWire(const Bytes& wire);

// Keys without "=" get an empty value; the first of repeated keys wins, as DNS-SD says.
TXT txtFromStringList(AvahiStringList* list);

// Numeric text a socket can connect to: link-local IPv6 needs the interface it was seen on.
std::string hostText(const AvahiAddress& address, AvahiIfIndex interface);

}  // namespace Platform::Avahi

namespace Platform {

// The connection to the daemon and everything that depends on it. Avahi objects and the
// sessions are touched only with the poll locked.
struct AvahiDNSSD::Core {
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiTimeout* reconnect = nullptr;

    AvahiClient* client = nullptr;
    AvahiClientState state = AVAHI_CLIENT_CONNECTING;
    bool closed = false;
    std::vector<std::shared_ptr<Avahi::Session>> sessions;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        // The thread is stopped already (shutDown), or never ran.
        if (client != nullptr) avahi_client_free(client);
        if (poll != nullptr) avahi_threaded_poll_free(poll);
    }

    bool isConnected() const { return client != nullptr && Avahi::isConnected(state); }

    void add(std::shared_ptr<Avahi::Session> session) {
        sessions.push_back(session);
        if (isConnected()) {
            session->connected(client, state);
        } else {
            session->disconnected(AVAHI_ERR_NO_DAEMON);
        }
    }

    void remove(const Avahi::Session* session) {
        std::erase_if(sessions, [session](const auto& held) { return held.get() == session; });
    }

    // On a copy: a session may end itself (and leave the list) while it is told.
    template <class Tell>
    void tellSessions(Tell tell) {
        const auto told = sessions;
        for (const auto& session : told) tell(*session);
    }

    // A client that waits for the daemon when it is not running (NO_FAIL); without even a
    // system bus, it is tried again a second later.
    void connect() {
        int error = 0;
        client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, clientChanged, this, &error);
        if (client == nullptr) {
            state = AVAHI_CLIENT_FAILURE;
            tellSessions([error](Avahi::Session& session) { session.disconnected(error); });
            armReconnect(1000);
        }
    }

    void armReconnect(unsigned milliseconds) {
        struct timeval when;
        avahi_elapse_time(&when, milliseconds, 0);
        api->timeout_update(reconnect, &when);
    }

    void shutDown();

    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* userdata);
    static void reconnectDue(AvahiTimeout* timeout, void* userdata);
};

}  // namespace Platform

namespace Platform::Avahi {

// The core whose poll the current thread holds inside the callbacks that may end sessions or
// the client, and with them things the caller gave us.
inline thread_local const AvahiDNSSD::Core* insidePoll = nullptr;

class InsidePoll {
  public:
    explicit InsidePoll(const AvahiDNSSD::Core* core) : previous_(insidePoll) { insidePoll = core; }
    ~InsidePoll() { insidePoll = previous_; }
    InsidePoll(const InsidePoll&) = delete;
    InsidePoll& operator=(const InsidePoll&) = delete;

  private:
    const AvahiDNSSD::Core* previous_;
};

// Avahi's callbacks already hold the lock; taking it again there would deadlock.
class PollLock {
  public:
    explicit PollLock(const AvahiDNSSD::Core& core)
        : poll_(insidePoll == &core ? nullptr : core.poll) {
        if (poll_ != nullptr) avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (poll_ != nullptr) avahi_threaded_poll_unlock(poll_);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

  private:
    AvahiThreadedPoll* poll_;
};

// What AvahiDNSSD's makeBrowser, publish and resolve do, on its core.
std::shared_ptr<NWBrowser> makeAvahiBrowser(std::shared_ptr<AvahiDNSSD::Core> core,
                                            const NWBrowser::Descriptor& descriptor);
std::unique_ptr<DNSSD::Registration> makeAvahiRegistration(std::shared_ptr<AvahiDNSSD::Core> core,
                                                           const NWListener::Service& service,
                                                           std::uint16_t port,
                                                           std::shared_ptr<DispatchQueue> queue,
                                                           DNSSD::RegistrationHandler onChange,
                                                           DNSSD::FailureHandler onFailure);
void startAvahiResolve(std::shared_ptr<AvahiDNSSD::Core> core, const NWEndpoint::Service& service,
                       std::shared_ptr<DispatchQueue> queue,
                       std::function<void(DNSSD::Resolved)> completion);

}  // namespace Platform::Avahi
