#pragma once

#include <memory>

#include "Platform/network/AvahiErrors.h"
#include "Platform/network/DNSSD.h"

namespace Platform {

// DNS-SD through the Avahi daemon, over D-Bus, on a thread of Avahi's own. A daemon that is not
// running (yet) is waited for: browsers wait with DNS −65563 and come back, registrations are
// published again, when it appears. Every report reaches the caller's queue; nothing is
// reported after a browser is cancelled or a registration destroyed.
// Browsers and registrations may outlive this object: they stop reporting anything but the
// failure (−65563) it leaves them with.
class AvahiDNSSD final : public DNSSD {
  public:
    struct Core;

    // Never throws. Empty only when Avahi's thread cannot start; a missing daemon or bus is
    // waited for instead.
    static std::shared_ptr<AvahiDNSSD> make();

    explicit AvahiDNSSD(std::shared_ptr<Core> core);
    ~AvahiDNSSD() override;
    AvahiDNSSD(const AvahiDNSSD&) = delete;
    AvahiDNSSD& operator=(const AvahiDNSSD&) = delete;

    std::shared_ptr<NWBrowser> makeBrowser(const NWBrowser::Descriptor& descriptor) override;
    std::unique_ptr<Registration> publish(const NWListener::Service& service, std::uint16_t port,
                                          std::shared_ptr<DispatchQueue> queue,
                                          RegistrationHandler onChange,
                                          FailureHandler onFailure) override;
    // Fails with DNS −65568 when nothing answers in time; at once with −65563 without a daemon.
    void resolve(const NWEndpoint::Service& service, std::shared_ptr<DispatchQueue> queue,
                 std::function<void(Resolved)> completion) override;

    static constexpr unsigned resolveTimeoutMilliseconds = 5000;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace Platform
