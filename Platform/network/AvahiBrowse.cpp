/*
 * Browses one DNS-SD service type through the Avahi client library and turns its callbacks into
 * state and result reports on the caller's queue. The browser object creates a session under the
 * poll lock and hands it to the shared core, which tells it when the daemon comes and goes.
 * Avahi's callbacks update a map of services; from that map the whole result list is rebuilt and
 * posted when it differs from the last one. Session data belongs to the poll lock, while the
 * handlers run on the queue and are reached through a weak reference.
 */
#include <avahi-client/lookup.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/foundation/Precondition.h"
#include "Platform/network/AvahiCore.h"

namespace Platform::Avahi {

// MARK: browser

namespace {

// What a browser's owner gave it; reports reach it on the browser's queue.
struct BrowserReports {
    NWBrowser::StateHandler onState;
    NWBrowser::ResultsHandler onResults;
    // Read on the queue just before a report is delivered, so reports already queued when cancel
    // is called are dropped too.
    std::atomic<bool> cancelled{false};
};

// One service type browsed through the daemon. A service seen on several interfaces and
// protocols is one result, resolved once for its TXT record; it goes when its last instance
// does. While the daemon is away the results stay; when it is back they are browsed again
// and what did not come back by "all for now" goes.
class BrowseSession final : public Session {
  public:
    BrowseSession(NWBrowser::Descriptor descriptor, std::shared_ptr<DispatchQueue> queue,
                  std::weak_ptr<BrowserReports> reports, const AvahiPoll* api)
        : descriptor_(std::move(descriptor)),
          queue_(std::move(queue)),
          reports_(reports),
          api_(api) {}

    // A TXT record whose resolution failed is asked for again after 1 s, then 2, 4, … up to
    // a minute: a service that answered late is not left without its fields until it goes.
    static constexpr int firstRetrySeconds = 1;
    static constexpr int lastRetrySeconds = 60;

    // The last reference may go without the poll lock held. By then stop or shutDown has freed the
    // Avahi objects, so this finds nothing left to free.
    ~BrowseSession() override { freeAvahiObjects(); }

    void connected(AvahiClient* client, AvahiClientState) override {
        // The core calls this again when the daemon moves from registering to running, for
        // example; a browser that is already open just carries on.
        if (stopped_ || failed_ || browser_ != nullptr) return;
        browser_ = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, descriptor_.type.c_str(),
            descriptor_.domain ? descriptor_.domain->c_str() : nullptr, AvahiLookupFlags(0),
            browsed, this);
        if (browser_ == nullptr) {
            const int error = avahi_client_errno(client);
            // Here browser_ stays null and failed_ stays false, so the next connected call tries
            // again. Any other error ends the session.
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
            // The entry keeps its old TXT record and its reported flag, so its result stays in the
            // list while found resolves it afresh.
            entry.needsTXT = descriptor_.includeTXTRecord;
        }
        settling_ = !entries_.empty();
        reportState({NWBrowser::State::Case::ready, std::nullopt});
    }

    void disconnected(int avahiError) override {
        if (stopped_ || failed_) return;
        // Only the Avahi objects go. The entries and the last reported results stay, so the owner
        // sees a state change but no empty list.
        freeAvahiObjects();
        reportState({NWBrowser::State::Case::waiting, dnsError(avahiError)});
    }

    // Unlike stop, this leaves the owner with one last failed state. Once stopped_ is set, later
    // calls from the core do nothing.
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
    // At most one of resolver and retry is set: a failed resolver is cleared before its timer is
    // made, and the timer is dropped before a new resolver is opened.
    struct Entry {
        // A service seen on interface 2 over both IPv4 and IPv6 is two pairs here but one entry,
        // and it stays until both are removed.
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> instances;
        AvahiServiceResolver* resolver = nullptr;  // kept open: it reports TXT changes
        AvahiTimeout* retry = nullptr;             // the next resolution after a failure
        int failures = 0;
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
        // The resolver pointer identifies the entry, because the callback gets only the session as
        // its user data.
        const auto found =
            std::find_if(self.entries_.begin(), self.entries_.end(),
                         [resolver](const auto& e) { return e.second.resolver == resolver; });
        if (self.stopped_ || found == self.entries_.end()) return;
        auto& entry = found->second;
        if (event == AVAHI_RESOLVER_FOUND) {
            entry.txt = txtFromStringList(txt);
            entry.failures = 0;
        } else {
            // No answer: the service is still there, only its TXT record is unknown for now.
            avahi_service_resolver_free(resolver);
            // Clearing the pointer after the free lets the retry open a new resolver and keeps
            // freeAvahiObjects from freeing this one twice.
            entry.resolver = nullptr;
            self.scheduleRetry(found->first, entry);
        }
        // Set after a failure as well: the service is reported without waiting longer, and
        // resolving it again is left to the timer.
        entry.needsTXT = false;
        entry.reported = true;
        self.reportResults();
    }

    void scheduleRetry(const Key& key, Entry& entry) {
        if (api_ == nullptr || entry.retry != nullptr) return;
        // With failures at 0, 1, 2 the shift gives 1, 2, 4 seconds. At 5 it gives 32, and from 6
        // on it gives 64, which is cut to 60. Capping the shift at 6 keeps it from overflowing
        // however long the failures go on.
        const int seconds =
            std::min(lastRetrySeconds, firstRetrySeconds << std::min(entry.failures, 6));
        ++entry.failures;
        timeval when{};
        avahi_elapse_time(&when, static_cast<unsigned>(seconds) * 1000, 0);
        auto context = std::make_unique<RetryContext>(RetryContext{this, key});
        entry.retry = api_->timeout_new(api_, &when, retryDue, context.get());
        // The map owns the context while Avahi holds a raw pointer to it. If no timer could be
        // made, the context is freed on return and no retry follows.
        if (entry.retry != nullptr) retries_[entry.retry] = std::move(context);
    }

    // Holds the key rather than a pointer to the entry, so the entry is looked up again when the
    // timer fires.
    struct RetryContext {
        BrowseSession* session;
        Key key;
    };

    static void retryDue(AvahiTimeout* timeout, void* userdata) {
        auto* context = static_cast<RetryContext*>(userdata);
        auto& self = *context->session;
        // Copied first, because dropRetry destroys the context that holds the key.
        const Key key = context->key;
        self.dropRetry(timeout);
        if (self.stopped_ || self.browser_ == nullptr) return;
        const auto found = self.entries_.find(key);
        if (found == self.entries_.end() || found->second.instances.empty() ||
            found->second.resolver != nullptr)
            return;
        // One instance is enough for the single TXT record, so the first in set order is asked.
        const auto [interface, protocol] = *found->second.instances.begin();
        found->second.needsTXT = true;
        self.resolve(key, found->second, interface, protocol);
    }

    void dropRetry(AvahiTimeout* timeout) {
        const auto at = retries_.find(timeout);
        if (at == retries_.end()) return;
        // The entry's pointer is cleared before the timer is freed, so an entry never refers to a
        // dead timer and found can tell that none is pending.
        for (auto& [key, entry] : entries_) {
            if (entry.retry == timeout) entry.retry = nullptr;
        }
        api_->timeout_free(timeout);
        retries_.erase(at);
    }

    // The client is taken from browser_, which must not be null: found runs from that browser's
    // callback, and retryDue checks it first.
    void resolve(const Key& key, Entry& entry, AvahiIfIndex interface, AvahiProtocol protocol) {
        auto* client = avahi_service_browser_get_client(browser_);
        entry.resolver = avahi_service_resolver_new(
            client, interface, protocol, std::get<0>(key).c_str(), std::get<1>(key).c_str(),
            std::get<2>(key).c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolved, this);
        // Without a resolver no callback will come, so the entry is marked as reported here or it
        // would stay hidden from the results.
        if (entry.resolver == nullptr) {
            entry.needsTXT = false;
            entry.reported = true;
        }
    }

    void found(Key key, AvahiIfIndex interface, AvahiProtocol protocol) {
        auto& entry = entries_[key];
        entry.instances.insert({interface, protocol});
        if (!descriptor_.includeTXTRecord) {
            entry.reported = true;
        } else if (entry.needsTXT && entry.resolver == nullptr && entry.retry == nullptr) {
            resolve(key, entry, interface, protocol);
        }
        reportResults();
    }

    void lost(const Key& key, AvahiIfIndex interface, AvahiProtocol protocol) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return;
        found->second.instances.erase({interface, protocol});
        // Losing one of several instances changes nothing the owner sees, so no report is made.
        if (!found->second.instances.empty()) return;
        erase(found);
        reportResults();
    }

    void settle() {
        if (settling_) {
            settling_ = false;
            for (auto at = entries_.begin(); at != entries_.end();) {
                // After a reconnect, instances is filled again only for services that were seen
                // again. If A and B were kept and only A came back, B's set is still empty and B
                // is erased.
                at = at->second.instances.empty() ? erase(at) : std::next(at);
            }
            reportResults();
        }
        reportState({NWBrowser::State::Case::ready, std::nullopt});
    }

    std::map<Key, Entry>::iterator erase(std::map<Key, Entry>::iterator at) {
        // The resolver and the timer go before the map node does; dropRetry looks through entries_
        // and needs the entry still there.
        if (at->second.resolver != nullptr) avahi_service_resolver_free(at->second.resolver);
        if (at->second.retry != nullptr) dropRetry(at->second.retry);
        return entries_.erase(at);
    }

    void fail(int avahiError) {
        freeAvahiObjects();
        // From here on connected and disconnected return at once, so a daemon that comes back does
        // not revive this session.
        failed_ = true;
        reportState({NWBrowser::State::Case::failed, dnsError(avahiError)});
    }

    // Must run before the client is freed, since avahi_client_free also frees its browsers and
    // resolvers and would leave these pointers dangling. Pointers are cleared as they are freed,
    // so a second call does nothing.
    void freeAvahiObjects() {
        for (auto& [key, entry] : entries_) {
            if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
            entry.resolver = nullptr;
        }
        while (!retries_.empty()) dropRetry(retries_.begin()->first);
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    template <class Deliver>
    void post(Deliver deliver) {
        queue_->async([reports = reports_, deliver = std::move(deliver)] {
            // Locking the weak reference keeps the handlers alive during the call; if the browser
            // is already gone, the report is dropped.
            const auto held = reports.lock();
            if (held && !held->cancelled) deliver(*held);
        });
    }

    void reportState(NWBrowser::State state) {
        // Repeats are swallowed here, so settle can report ready after connected already has
        // without the owner hearing it twice.
        if (state == state_) return;
        state_ = state;
        post([state](BrowserReports& reports) {
            if (reports.onState) reports.onState(state);
        });
    }

    void reportResults() {
        std::vector<NWBrowser::Result> results;
        for (const auto& [key, entry] : entries_) {
            // A service still waiting for its first TXT answer is held back until resolved or
            // resolve marks it.
            if (!entry.reported) continue;
            const auto& [name, type, domain] = key;
            results.push_back({NWEndpoint::service(name, type, domain),
                               descriptor_.includeTXTRecord ? entry.txt : std::nullopt});
        }
        // The map keeps entries sorted by key, so two lists with the same services compare equal
        // whatever order they were found in.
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
    const AvahiPoll* api_;
    std::map<AvahiTimeout*, std::unique_ptr<RetryContext>> retries_;
    NWBrowser::State state_;  // as last reported
    bool settling_ = false;
    bool failed_ = false;
    bool stopped_ = false;
};

class AvahiBrowser final : public NWBrowser {
  public:
    AvahiBrowser(std::shared_ptr<AvahiDNSSD::Core> core, Descriptor descriptor)
        : core_(std::move(core)), descriptor_(std::move(descriptor)) {}

    // Stopping under the lock means no Avahi callback is using the session meanwhile. Unlike
    // cancel, this posts no cancelled state.
    ~AvahiBrowser() override {
        PollLock lock(*core_);
        if (session_ == nullptr) return;
        session_->stop();
        core_->remove(session_.get());
    }
    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;

    void setStateUpdateHandler(StateHandler handler) override {
        // The queue reads the handler without a lock, so it is to be set before start.
        reports_->onState = std::move(handler);
    }
    void setBrowseResultsChangedHandler(ResultsHandler handler) override {
        reports_->onResults = std::move(handler);
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        PollLock lock(*core_);
        precondition(queue_ == nullptr, "a browser starts once");
        queue_ = queue;
        // cancel sets this flag before it takes the lock. So either the flag is seen here, or
        // cancel finds the session made below and stops it.
        if (reports_->cancelled) return;
        session_ =
            std::make_shared<BrowseSession>(descriptor_, std::move(queue), reports_, core_->api);
        // A closed core tells its sessions nothing more, so the failure is reported directly
        // instead of leaving the browser silent.
        if (core_->closed) {
            session_->shutDown();
        } else {
            core_->add(session_);
        }
    }

    void cancel() override {
        // The exchange lets only the first call through, so cancelled is reported at most once.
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
        // A browser that was never started has no queue to report on.
        if (queue == nullptr) return;
        // Posted directly, because the session's own path drops everything once cancelled is set.
        // The strong reference delivers this state even if the browser is destroyed first.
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

}  // namespace

std::shared_ptr<NWBrowser> makeAvahiBrowser(std::shared_ptr<AvahiDNSSD::Core> core,
                                            const NWBrowser::Descriptor& descriptor) {
    return std::make_shared<AvahiBrowser>(std::move(core), descriptor);
}

}  // namespace Platform::Avahi
