#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/network/NWBrowser.h"
#include "Platform/network/NWEndpoint.h"
#include "Platform/network/NWError.h"
#include "Platform/network/NWListener.h"

namespace Platform {

// DNS-SD error codes, as the platform reports them.
namespace DNSSDError {
inline constexpr std::int32_t unknown = -65537;
inline constexpr std::int32_t noSuchName = -65538;
inline constexpr std::int32_t noMemory = -65539;
inline constexpr std::int32_t badParam = -65540;
inline constexpr std::int32_t badState = -65542;
inline constexpr std::int32_t nameConflict = -65548;
inline constexpr std::int32_t invalid = -65549;
inline constexpr std::int32_t timeout = -65568;
inline constexpr std::int32_t serviceNotRunning = -65563;
inline constexpr std::int32_t policyDenied = -65570;
}  // namespace DNSSDError

// The DNS-SD backend of a real network: browsing, publishing a listener's service, and finding
// the host and port of a named service before a connection is opened to it.
class DNSSD {
  public:
    // A published service; withdrawn when destroyed.
    class Registration {
      public:
        virtual ~Registration() = default;
    };
    // add(name): published under `name` (after any rename); remove: withdrawn after a failure.
    using RegistrationHandler = std::function<void(const NWListener::RegistrationChange&)>;
    using FailureHandler = std::function<void(const NWError&)>;
    using Resolved = tl::expected<NWEndpoint::HostPort, NWError>;

    virtual ~DNSSD() = default;

    virtual std::shared_ptr<NWBrowser> makeBrowser(const NWBrowser::Descriptor& descriptor) = 0;
    // Handlers run on `queue`.
    virtual std::unique_ptr<Registration> publish(const NWListener::Service& service,
                                                  std::uint16_t port,
                                                  std::shared_ptr<DispatchQueue> queue,
                                                  RegistrationHandler onChange,
                                                  FailureHandler onFailure) = 0;
    // The completion runs on `queue`, once.
    virtual void resolve(const NWEndpoint::Service& service, std::shared_ptr<DispatchQueue> queue,
                         std::function<void(Resolved)> completion) = 0;
};

}  // namespace Platform
