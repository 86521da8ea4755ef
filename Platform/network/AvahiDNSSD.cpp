/*
 * Builds the Avahi backend and passes each request on to the function that carries it out on the
 * shared core. Creation goes in a fixed order: poll, reconnect timer, client, thread. The
 * destructor shuts the core down, but browsers may still hold it afterwards.
 */
#include "Platform/network/AvahiDNSSD.h"

#include <avahi-common/thread-watch.h>

#include <memory>
#include <utility>

#include "Platform/network/AvahiCore.h"

namespace Platform {

// MARK: backend

std::shared_ptr<AvahiDNSSD> AvahiDNSSD::make() {
    auto core = std::make_shared<Core>();
    core->poll = avahi_threaded_poll_new();
    // On this and the later early returns, the core's destructor frees whatever was made so far.
    if (core->poll == nullptr) return nullptr;
    core->api = avahi_threaded_poll_get(core->poll);
    // Created without a time, so it stays idle until armed. It must exist before connect, which
    // arms it when no client can be made.
    core->reconnect = core->api->timeout_new(core->api, nullptr, Core::reconnectDue, core.get());
    if (core->reconnect == nullptr) return nullptr;
    {
        // Before the thread runs: the client's first state is known once make returns.
        Avahi::InsidePoll inside(core.get());
        core->connect();
    }
    if (avahi_threaded_poll_start(core->poll) < 0) return nullptr;
    return std::make_shared<AvahiDNSSD>(std::move(core));
}

AvahiDNSSD::AvahiDNSSD(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AvahiDNSSD::~AvahiDNSSD() {
    // Ends the thread while core_ is still held, so the raw core pointer given to the callbacks
    // stays valid as long as they can run.
    core_->shutDown();
}

std::shared_ptr<NWBrowser> AvahiDNSSD::makeBrowser(const NWBrowser::Descriptor& descriptor) {
    return Avahi::makeAvahiBrowser(core_, descriptor);
}

std::unique_ptr<DNSSD::Registration> AvahiDNSSD::publish(const NWListener::Service& service,
                                                         std::uint16_t port,
                                                         std::shared_ptr<DispatchQueue> queue,
                                                         RegistrationHandler onChange,
                                                         FailureHandler onFailure) {
    return Avahi::makeAvahiRegistration(core_, service, port, std::move(queue), std::move(onChange),
                                        std::move(onFailure));
}

void AvahiDNSSD::resolve(const NWEndpoint::Service& service, std::shared_ptr<DispatchQueue> queue,
                         std::function<void(Resolved)> completion) {
    Avahi::startAvahiResolve(core_, service, std::move(queue), std::move(completion));
}

}  // namespace Platform
