#include "Platform/network/AvahiDNSSD.h"

#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/foundation/Precondition.h"

namespace Platform {

namespace {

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

bool isConnected(AvahiClientState state) {
    return state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_RUNNING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

NWError dnsError(int avahiError) {
    return NWError::dns(dnssdErrorFromAvahi(avahiError));
}

std::string takeAvahiString(char* text) {
    std::string taken = text ? text : "";
    avahi_free(text);
    return taken;
}

struct StringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// The DNS TXT wire form (length-prefixed strings) as Avahi's list, in the same order.
tl::expected<StringList, NWError> stringListFromWire(const Bytes& wire) {
    StringList list;
    std::size_t at = 0;
    while (at < wire.size()) {
        const std::size_t length = wire[at++];
        if (length > wire.size() - at) return tl::unexpected(NWError::dns(DNSSDError::badParam));
        // An empty string is what an empty record holds: nothing to publish.
        if (length > 0) {
            list.reset(avahi_string_list_add_arbitrary(list.release(), wire.data() + at, length));
            if (!list) return tl::unexpected(NWError::dns(DNSSDError::noMemory));
        }
        at += length;
    }
    list.reset(avahi_string_list_reverse(list.release()));
    return list;
}

// Keys without "=" get an empty value; the first of repeated keys wins, as DNS-SD says.
TXT txtFromStringList(AvahiStringList* list) {
    TXT txt;
    for (auto* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        std::string text = value ? std::string(value, size) : std::string();
        avahi_free(value);
        txt.emplace(takeAvahiString(key), std::move(text));
    }
    return txt;
}

// Numeric text a socket can connect to: link-local IPv6 needs the interface it was seen on.
std::string hostText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string host = text;
    const auto* bytes = address.data.ipv6.address;
    const bool linkLocal =
        address.proto == AVAHI_PROTO_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    char name[IF_NAMESIZE] = {};
    if (linkLocal && interface > 0 &&
        if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
        host += '%';
        host += name;
    }
    return host;
}

}  // namespace

// The connection to the daemon and everything that depends on it. Avahi objects and the
// sessions are touched only with the poll locked.
struct AvahiDNSSD::Core {
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiTimeout* reconnect = nullptr;

    AvahiClient* client = nullptr;
    AvahiClientState state = AVAHI_CLIENT_CONNECTING;
    bool closed = false;
    std::vector<std::shared_ptr<Session>> sessions;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        // The thread is stopped already (shutDown), or never ran.
        if (client != nullptr) avahi_client_free(client);
        if (poll != nullptr) avahi_threaded_poll_free(poll);
    }

    bool isConnected() const { return client != nullptr && Platform::isConnected(state); }

    void add(std::shared_ptr<Session> session) {
        sessions.push_back(session);
        if (isConnected()) {
            session->connected(client, state);
        } else {
            session->disconnected(AVAHI_ERR_NO_DAEMON);
        }
    }

    void remove(const Session* session) {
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
            tellSessions([error](Session& session) { session.disconnected(error); });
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

namespace {

// The core whose poll the current thread holds inside the callbacks that may end sessions or
// the client, and with them things the caller gave us.
thread_local const AvahiDNSSD::Core* insidePoll = nullptr;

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

}  // namespace

void AvahiDNSSD::Core::clientChanged(AvahiClient* changed, AvahiClientState state, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    InsidePoll inside(&core);
    // The first call comes from inside avahi_client_new, before it has returned the client.
    core.client = changed;
    core.state = state;
    if (core.closed) return;
    if (Platform::isConnected(state)) {
        core.tellSessions([&](Session& session) { session.connected(changed, state); });
    } else if (state == AVAHI_CLIENT_CONNECTING) {
        core.tellSessions([](Session& session) { session.disconnected(AVAHI_ERR_NO_DAEMON); });
    } else {
        const int error = avahi_client_errno(changed);
        core.tellSessions([error](Session& session) { session.disconnected(error); });
        // A failed client stays failed; it cannot be freed inside its own callback.
        core.armReconnect(0);
    }
}

void AvahiDNSSD::Core::reconnectDue(AvahiTimeout*, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    InsidePoll inside(&core);
    if (core.closed) return;
    if (core.client != nullptr) {
        avahi_client_free(core.client);
        core.client = nullptr;
    }
    core.connect();
}

void AvahiDNSSD::Core::shutDown() {
    precondition(insidePoll != this, "a DNS-SD backend is not destroyed on its own thread");
    std::vector<std::shared_ptr<Session>> ending;
    {
        PollLock lock(*this);
        closed = true;
        ending.swap(sessions);
        for (const auto& session : ending) session->shutDown();
    }
    avahi_threaded_poll_stop(poll);
    PollLock lock(*this);
    if (client != nullptr) avahi_client_free(client);
    client = nullptr;
}

namespace {

// MARK: browser

// What a browser's owner gave it; reports reach it on the browser's queue.
struct BrowserReports {
    NWBrowser::StateHandler onState;
    NWBrowser::ResultsHandler onResults;
    std::atomic<bool> cancelled{false};
};

// One service type browsed through the daemon. A service seen on several interfaces and
// protocols is one result, resolved once for its TXT record; it goes when its last instance
// does. While the daemon is away the results stay; when it is back they are browsed again
// and what did not come back by "all for now" goes.
class BrowseSession final : public Session {
  public:
    BrowseSession(NWBrowser::Descriptor descriptor, std::shared_ptr<DispatchQueue> queue,
                  std::weak_ptr<BrowserReports> reports)
        : descriptor_(std::move(descriptor)), queue_(std::move(queue)), reports_(reports) {}

    ~BrowseSession() override { freeAvahiObjects(); }

    void connected(AvahiClient* client, AvahiClientState) override {
        if (stopped_ || failed_ || browser_ != nullptr) return;
        browser_ = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, descriptor_.type.c_str(),
            descriptor_.domain ? descriptor_.domain->c_str() : nullptr, AvahiLookupFlags(0),
            browsed, this);
        if (browser_ == nullptr) {
            const int error = avahi_client_errno(client);
            if (dnssdErrorFromAvahi(error) == DNSSDError::serviceNotRunning) {
                reportState({NWBrowser::State::Case::waiting, dnsError(error)});
            } else {
                fail(error);
            }
            return;
        }
        // Whatever was found before is browsed again; "all for now" settles what stays.
        for (auto& [key, entry] : entries_) {
            entry.instances.clear();
            entry.needsTXT = descriptor_.includeTXTRecord;
        }
        settling_ = !entries_.empty();
        reportState({NWBrowser::State::Case::ready, std::nullopt});
    }

    void disconnected(int avahiError) override {
        if (stopped_ || failed_) return;
        freeAvahiObjects();
        reportState({NWBrowser::State::Case::waiting, dnsError(avahiError)});
    }

    void shutDown() override {
        if (stopped_) return;
        freeAvahiObjects();
        stopped_ = true;
        reportState({NWBrowser::State::Case::failed, NWError::dns(DNSSDError::serviceNotRunning)});
    }

    // By the owner: nothing more is reported.
    void stop() {
        stopped_ = true;
        freeAvahiObjects();
    }

  private:
    using Key = std::tuple<std::string, std::string, std::string>;
    struct Entry {
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> instances;
        AvahiServiceResolver* resolver = nullptr;  // kept open: it reports TXT changes
        std::optional<TXT> txt;
        bool reported = false;  // resolved once, or needs no TXT
        bool needsTXT = true;
    };

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
        auto& self = *static_cast<BrowseSession*>(userdata);
        if (self.stopped_) return;
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self.found({name, type, domain}, interface, protocol);
                break;
            case AVAHI_BROWSER_REMOVE:
                self.lost({name, type, domain}, interface, protocol);
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self.settle();
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
            case AVAHI_BROWSER_FAILURE: {
                const int error = avahi_client_errno(avahi_service_browser_get_client(browser));
                // A lost daemon is the client's news: it tells every session.
                if (dnssdErrorFromAvahi(error) != DNSSDError::serviceNotRunning) self.fail(error);
                break;
            }
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress*, std::uint16_t, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<BrowseSession*>(userdata);
        const auto found =
            std::find_if(self.entries_.begin(), self.entries_.end(),
                         [resolver](const auto& e) { return e.second.resolver == resolver; });
        if (self.stopped_ || found == self.entries_.end()) return;
        auto& entry = found->second;
        if (event == AVAHI_RESOLVER_FOUND) {
            entry.txt = txtFromStringList(txt);
        } else {
            // No answer: the service is still there, only its TXT record is unknown.
            avahi_service_resolver_free(resolver);
            entry.resolver = nullptr;
        }
        entry.needsTXT = false;
        entry.reported = true;
        self.reportResults();
    }

    void found(Key key, AvahiIfIndex interface, AvahiProtocol protocol) {
        auto& entry = entries_[key];
        entry.instances.insert({interface, protocol});
        if (!descriptor_.includeTXTRecord) {
            entry.reported = true;
        } else if (entry.needsTXT && entry.resolver == nullptr) {
            auto* client = avahi_service_browser_get_client(browser_);
            entry.resolver = avahi_service_resolver_new(
                client, interface, protocol, std::get<0>(key).c_str(), std::get<1>(key).c_str(),
                std::get<2>(key).c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolved, this);
            if (entry.resolver == nullptr) {
                entry.needsTXT = false;
                entry.reported = true;
            }
        }
        reportResults();
    }

    void lost(const Key& key, AvahiIfIndex interface, AvahiProtocol protocol) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return;
        found->second.instances.erase({interface, protocol});
        if (!found->second.instances.empty()) return;
        erase(found);
        reportResults();
    }

    void settle() {
        if (settling_) {
            settling_ = false;
            for (auto at = entries_.begin(); at != entries_.end();) {
                at = at->second.instances.empty() ? erase(at) : std::next(at);
            }
            reportResults();
        }
        reportState({NWBrowser::State::Case::ready, std::nullopt});
    }

    std::map<Key, Entry>::iterator erase(std::map<Key, Entry>::iterator at) {
        if (at->second.resolver != nullptr) avahi_service_resolver_free(at->second.resolver);
        return entries_.erase(at);
    }

    void fail(int avahiError) {
        freeAvahiObjects();
        failed_ = true;
        reportState({NWBrowser::State::Case::failed, dnsError(avahiError)});
    }

    void freeAvahiObjects() {
        for (auto& [key, entry] : entries_) {
            if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
            entry.resolver = nullptr;
        }
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    template <class Deliver>
    void post(Deliver deliver) {
        queue_->async([reports = reports_, deliver = std::move(deliver)] {
            const auto held = reports.lock();
            if (held && !held->cancelled) deliver(*held);
        });
    }

    void reportState(NWBrowser::State state) {
        if (state == state_) return;
        state_ = state;
        post([state](BrowserReports& reports) {
            if (reports.onState) reports.onState(state);
        });
    }

    void reportResults() {
        std::vector<NWBrowser::Result> results;
        for (const auto& [key, entry] : entries_) {
            if (!entry.reported) continue;
            const auto& [name, type, domain] = key;
            results.push_back({NWEndpoint::service(name, type, domain),
                               descriptor_.includeTXTRecord ? entry.txt : std::nullopt});
        }
        if (results == results_) return;
        results_ = results;
        post([results = std::move(results)](BrowserReports& reports) {
            if (reports.onResults) reports.onResults(results);
        });
    }

    const NWBrowser::Descriptor descriptor_;
    const std::shared_ptr<DispatchQueue> queue_;
    const std::weak_ptr<BrowserReports> reports_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Entry> entries_;
    std::vector<NWBrowser::Result> results_;  // as last reported
    NWBrowser::State state_;                  // as last reported
    bool settling_ = false;
    bool failed_ = false;
    bool stopped_ = false;
};

class AvahiBrowser final : public NWBrowser {
  public:
    AvahiBrowser(std::shared_ptr<AvahiDNSSD::Core> core, Descriptor descriptor)
        : core_(std::move(core)), descriptor_(std::move(descriptor)) {}

    ~AvahiBrowser() override {
        PollLock lock(*core_);
        if (session_ == nullptr) return;
        session_->stop();
        core_->remove(session_.get());
    }
    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;

    void setStateUpdateHandler(StateHandler handler) override {
        reports_->onState = std::move(handler);
    }
    void setBrowseResultsChangedHandler(ResultsHandler handler) override {
        reports_->onResults = std::move(handler);
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        PollLock lock(*core_);
        precondition(queue_ == nullptr, "a browser starts once");
        queue_ = queue;
        if (reports_->cancelled) return;
        session_ = std::make_shared<BrowseSession>(descriptor_, std::move(queue), reports_);
        if (core_->closed) {
            session_->shutDown();
        } else {
            core_->add(session_);
        }
    }

    void cancel() override {
        if (reports_->cancelled.exchange(true)) return;
        std::shared_ptr<DispatchQueue> queue;
        {
            PollLock lock(*core_);
            queue = queue_;
            if (session_ != nullptr) {
                session_->stop();
                core_->remove(session_.get());
            }
        }
        if (queue == nullptr) return;
        queue->async([reports = reports_] {
            if (reports->onState) reports->onState({State::Case::cancelled, std::nullopt});
        });
    }

  private:
    const std::shared_ptr<AvahiDNSSD::Core> core_;
    const Descriptor descriptor_;
    const std::shared_ptr<BrowserReports> reports_ = std::make_shared<BrowserReports>();
    std::shared_ptr<DispatchQueue> queue_;    // under the poll lock
    std::shared_ptr<BrowseSession> session_;  // under the poll lock
};

// MARK: registration

struct RegistrationReports {
    DNSSD::RegistrationHandler onChange;
    DNSSD::FailureHandler onFailure;
    std::atomic<bool> withdrawn{false};
};

// One service published through the daemon, renamed on conflicts; published again whenever
// the daemon comes back. Reports `add` once established, `remove` when the daemon withdrew it.
class PublishSession final : public Session {
  public:
    PublishSession(NWListener::Service service, StringList txt, std::uint16_t port,
                   std::shared_ptr<DispatchQueue> queue, std::weak_ptr<RegistrationReports> reports)
        : service_(std::move(service)),
          txt_(std::move(txt)),
          port_(port),
          queue_(std::move(queue)),
          reports_(std::move(reports)),
          name_(service_.name.value_or("")) {}

    ~PublishSession() override { freeGroup(); }

    void connected(AvahiClient* client, AvahiClientState state) override {
        if (stopped_) return;
        if (state != AVAHI_CLIENT_S_RUNNING) {
            // The host name is being (re)established: publish again once it is.
            if (group_ != nullptr) avahi_entry_group_reset(group_);
            withdrawn();
            return;
        }
        if (broken_) freeGroup();
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client, groupChanged, this);
            if (group_ == nullptr) {
                reportFailure(dnsError(avahi_client_errno(client)));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        if (name_.empty()) {
            const char* host = avahi_client_get_host_name(client);
            if (host == nullptr) {
                reportFailure(dnsError(avahi_client_errno(client)));
                return;
            }
            name_ = host;
        }
        if (const char* domain = avahi_client_get_domain_name(client)) domain_ = domain;
        addService();
    }

    void disconnected(int avahiError) override {
        if (stopped_) return;
        freeGroup();
        withdrawn();
        reportFailure(dnsError(avahiError));
    }

    void shutDown() override {
        if (stopped_) return;
        disconnected(AVAHI_ERR_NO_DAEMON);
        stopped_ = true;
    }

    // By the owner: the service is withdrawn and nothing more is reported.
    void stop() {
        stopped_ = true;
        freeGroup();
    }

  private:
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto& self = *static_cast<PublishSession*>(userdata);
        // The first call may come from inside avahi_entry_group_new.
        if (self.stopped_ || self.group_ != group) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self.established_ = true;
                self.failure_.reset();
                self.report({NWListener::RegistrationChange::Kind::add, self.endpoint()});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host has the name: take the next one.
                self.withdrawn();
                self.rename();
                avahi_entry_group_reset(group);
                self.addService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: {
                const int error = avahi_client_errno(avahi_entry_group_get_client(group));
                if (dnssdErrorFromAvahi(error) == DNSSDError::serviceNotRunning) break;
                // Freed by the next attempt, outside Avahi's call into this group.
                self.broken_ = true;
                self.withdrawn();
                self.reportFailure(dnsError(error));
                break;
            }
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    void addService() {
        // A name taken on this host is refused at once; a bounded number of renames.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int added = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                service_.type.c_str(), service_.domain ? service_.domain->c_str() : nullptr,
                nullptr, port_, txt_.get());
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            const int committed = added < 0 ? added : avahi_entry_group_commit(group_);
            if (committed < 0) reportFailure(dnsError(committed));
            return;
        }
        reportFailure(NWError::dns(DNSSDError::nameConflict));
    }

    void rename() { name_ = takeAvahiString(avahi_alternative_service_name(name_.c_str())); }

    NWEndpoint endpoint() const {
        return NWEndpoint::service(name_, service_.type, service_.domain.value_or(domain_));
    }

    void withdrawn() {
        if (!established_) return;
        established_ = false;
        report({NWListener::RegistrationChange::Kind::remove, endpoint()});
    }

    void freeGroup() {
        if (group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        broken_ = false;
    }

    template <class Deliver>
    void post(Deliver deliver) {
        queue_->async([reports = reports_, deliver = std::move(deliver)] {
            const auto held = reports.lock();
            if (held && !held->withdrawn) deliver(*held);
        });
    }

    void report(NWListener::RegistrationChange change) {
        post([change = std::move(change)](RegistrationReports& reports) {
            if (reports.onChange) reports.onChange(change);
        });
    }

    // Once for as long as it lasts: a daemon that stays away is one failure.
    void reportFailure(NWError error) {
        if (failure_ == error) return;
        failure_ = error;
        post([error = std::move(error)](RegistrationReports& reports) {
            if (reports.onFailure) reports.onFailure(error);
        });
    }

    const NWListener::Service service_;
    const StringList txt_;
    const std::uint16_t port_;
    const std::shared_ptr<DispatchQueue> queue_;
    const std::weak_ptr<RegistrationReports> reports_;
    std::string name_;  // after renames; the host's name when the service has none
    std::string domain_ = "local";
    AvahiEntryGroup* group_ = nullptr;
    std::optional<NWError> failure_;  // as last reported, until established again
    bool established_ = false;
    bool broken_ = false;
    bool stopped_ = false;
};

class AvahiRegistration final : public DNSSD::Registration {
  public:
    AvahiRegistration(std::shared_ptr<AvahiDNSSD::Core> core,
                      std::shared_ptr<PublishSession> session,
                      std::shared_ptr<RegistrationReports> reports)
        : core_(std::move(core)), session_(std::move(session)), reports_(std::move(reports)) {}

    ~AvahiRegistration() override {
        reports_->withdrawn = true;
        if (session_ == nullptr) return;
        PollLock lock(*core_);
        session_->stop();
        core_->remove(session_.get());
    }
    AvahiRegistration(const AvahiRegistration&) = delete;
    AvahiRegistration& operator=(const AvahiRegistration&) = delete;

  private:
    const std::shared_ptr<AvahiDNSSD::Core> core_;
    const std::shared_ptr<PublishSession> session_;  // none when nothing could be published
    const std::shared_ptr<RegistrationReports> reports_;
};

// MARK: resolution

// One look-up of a named service's address and port; ends itself once it has an answer, a
// failure or its time-out, completing once on its queue.
class ResolveSession final : public Session, public std::enable_shared_from_this<ResolveSession> {
  public:
    ResolveSession(AvahiDNSSD::Core& core, NWEndpoint::Service service,
                   std::shared_ptr<DispatchQueue> queue,
                   std::function<void(DNSSD::Resolved)> completion)
        : core_(core),
          service_(std::move(service)),
          queue_(std::move(queue)),
          completion_(std::move(completion)) {}

    ~ResolveSession() override { freeAvahiObjects(); }

    void connected(AvahiClient* client, AvahiClientState) override {
        if (done_ || resolver_ != nullptr) return;
        resolver_ = avahi_service_resolver_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_.name.c_str(),
            service_.type.c_str(), service_.domain.empty() ? nullptr : service_.domain.c_str(),
            AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolved, this);
        if (resolver_ == nullptr) {
            finish(tl::unexpected(dnsError(avahi_client_errno(client))));
            return;
        }
        struct timeval when;
        avahi_elapse_time(&when, AvahiDNSSD::resolveTimeoutMilliseconds, 0);
        timeout_ = core_.api->timeout_new(core_.api, &when, timedOut, this);
    }

    void disconnected(int avahiError) override { finish(tl::unexpected(dnsError(avahiError))); }
    void shutDown() override {
        finish(tl::unexpected(NWError::dns(DNSSDError::serviceNotRunning)));
    }

  private:
    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, std::uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<ResolveSession*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            self.finish(NWEndpoint::HostPort{hostText(*address, interface), port});
        } else {
            const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
            self.finish(tl::unexpected(dnsError(error)));
        }
    }

    static void timedOut(AvahiTimeout*, void* userdata) {
        auto& self = *static_cast<ResolveSession*>(userdata);
        InsidePoll inside(&self.core_);
        self.finish(tl::unexpected(NWError::dns(DNSSDError::timeout)));
    }

    void finish(DNSSD::Resolved result) {
        if (done_) return;
        done_ = true;
        const auto keep = shared_from_this();  // until this call returns
        freeAvahiObjects();
        core_.remove(this);
        queue_->async([completion = std::move(completion_), result = std::move(result)] {
            completion(result);
        });
    }

    void freeAvahiObjects() {
        if (resolver_ != nullptr) avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
        if (timeout_ != nullptr) core_.api->timeout_free(timeout_);
        timeout_ = nullptr;
    }

    AvahiDNSSD::Core& core_;
    const NWEndpoint::Service service_;
    const std::shared_ptr<DispatchQueue> queue_;
    std::function<void(DNSSD::Resolved)> completion_;
    AvahiServiceResolver* resolver_ = nullptr;
    AvahiTimeout* timeout_ = nullptr;
    bool done_ = false;
};

}  // namespace

// MARK: backend

std::shared_ptr<AvahiDNSSD> AvahiDNSSD::make() {
    auto core = std::make_shared<Core>();
    core->poll = avahi_threaded_poll_new();
    if (core->poll == nullptr) return nullptr;
    core->api = avahi_threaded_poll_get(core->poll);
    core->reconnect = core->api->timeout_new(core->api, nullptr, Core::reconnectDue, core.get());
    if (core->reconnect == nullptr) return nullptr;
    {
        // Before the thread runs: the client's first state is known once make returns.
        InsidePoll inside(core.get());
        core->connect();
    }
    if (avahi_threaded_poll_start(core->poll) < 0) return nullptr;
    return std::make_shared<AvahiDNSSD>(std::move(core));
}

AvahiDNSSD::AvahiDNSSD(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AvahiDNSSD::~AvahiDNSSD() {
    core_->shutDown();
}

std::shared_ptr<NWBrowser> AvahiDNSSD::makeBrowser(const NWBrowser::Descriptor& descriptor) {
    return std::make_shared<AvahiBrowser>(core_, descriptor);
}

std::unique_ptr<DNSSD::Registration> AvahiDNSSD::publish(const NWListener::Service& service,
                                                         std::uint16_t port,
                                                         std::shared_ptr<DispatchQueue> queue,
                                                         RegistrationHandler onChange,
                                                         FailureHandler onFailure) {
    auto reports = std::make_shared<RegistrationReports>();
    reports->onChange = std::move(onChange);
    reports->onFailure = std::move(onFailure);
    auto txt = stringListFromWire(service.txtRecord);
    if (!txt) {
        queue->async([reports, error = txt.error()] {
            if (!reports->withdrawn && reports->onFailure) reports->onFailure(error);
        });
        return std::make_unique<AvahiRegistration>(core_, nullptr, std::move(reports));
    }
    auto session =
        std::make_shared<PublishSession>(service, std::move(*txt), port, std::move(queue), reports);
    {
        PollLock lock(*core_);
        if (core_->closed) {
            session->shutDown();
        } else {
            core_->add(session);
        }
    }
    return std::make_unique<AvahiRegistration>(core_, std::move(session), std::move(reports));
}

void AvahiDNSSD::resolve(const NWEndpoint::Service& service, std::shared_ptr<DispatchQueue> queue,
                         std::function<void(Resolved)> completion) {
    auto session =
        std::make_shared<ResolveSession>(*core_, service, std::move(queue), std::move(completion));
    PollLock lock(*core_);
    if (core_->closed) {
        session->shutDown();
    } else {
        core_->add(session);
    }
}

}  // namespace Platform
