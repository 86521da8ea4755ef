/*
 * Looks up the address and port of a named service, racing an Avahi resolver against a timer.
 * startAvahiResolve hands the session to the core, and connected() starts both objects. An answer,
 * an error, a time-out, a disconnection or a shutdown all lead to finish(), where the first one
 * wins, releases the Avahi objects and queues the completion. The session keeps a plain reference
 * to the core, which must therefore outlive it.
 */
#include <avahi-client/lookup.h>
#include <avahi-common/timeval.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "Platform/network/AvahiCore.h"

namespace Platform::Avahi {

// MARK: resolution

namespace {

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
        // A repeated call must not start a second resolver, nor revive a look-up that has ended.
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
        // Turns the relative limit into the absolute time that timeout_new expects; the last
        // argument adds no jitter.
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
        // An answer without an address takes the failure branch as well, since there would be
        // nothing to connect to.
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            // The interface goes along with the address because a link-local IPv6 address means
            // nothing without it.
            self.finish(NWEndpoint::HostPort{hostText(*address, interface), port});
        } else {
            // The event carries no error code of its own, so the reason is read from the client
            // that owns the resolver.
            const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
            self.finish(tl::unexpected(dnsError(error)));
        }
    }

    static void timedOut(AvahiTimeout*, void* userdata) {
        auto& self = *static_cast<ResolveSession*>(userdata);
        InsidePoll inside(&self.core_);
        self.finish(tl::unexpected(NWError::dns(DNSSDError::timeout)));
    }

    // The single way out. done_ is set first, so a later event, such as a disconnection after the
    // answer, cannot use the completion that was moved away.
    void finish(DNSSD::Resolved result) {
        if (done_) return;
        done_ = true;
        // Removal from the core may drop the last other reference, and the members are still used
        // below it. This works only for a session owned by a shared_ptr.
        const auto keep = shared_from_this();  // until this call returns
        // Cancels the loser of the race: an answer frees the pending timer, a time-out frees the
        // resolver, and neither can then call back into this session.
        freeAvahiObjects();
        core_.remove(this);
        // The job owns both the completion and the result, so it needs nothing from the session
        // when it runs.
        queue_->async([completion = std::move(completion_), result = std::move(result)] {
            completion(result);
        });
    }

    void freeAvahiObjects() {
        if (resolver_ != nullptr) avahi_service_resolver_free(resolver_);
        // Cleared after freeing, so the destructor can repeat this call after finish() without
        // freeing twice.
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

void startAvahiResolve(std::shared_ptr<AvahiDNSSD::Core> core, const NWEndpoint::Service& service,
                       std::shared_ptr<DispatchQueue> queue,
                       std::function<void(DNSSD::Resolved)> completion) {
    auto session =
        std::make_shared<ResolveSession>(*core, service, std::move(queue), std::move(completion));
    PollLock lock(*core);
    if (core->closed) {
        // Even with the core closed the completion runs on its queue, with serviceNotRunning, and
        // not inside this call.
        session->shutDown();
    } else {
        core->add(session);
    }
}

}  // namespace Platform::Avahi
