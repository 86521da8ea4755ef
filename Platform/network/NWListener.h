#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/foundation/Bytes.h"
#include "Platform/network/NWConnection.h"
#include "Platform/network/NWEndpoint.h"
#include "Platform/network/NWError.h"

namespace Platform {

// A TCP listener. Set the handlers, then `start` it on a queue: handlers run on that queue.
// Every accepted connection arrives unstarted, with the listener's parameters.
class NWListener {
  public:
    struct State {
        enum class Case { setup, waiting, ready, failed, cancelled };
        Case kind = Case::setup;
        std::optional<NWError> error;  // waiting and failed

        friend bool operator==(const State&, const State&) = default;
    };

    // A DNS-SD service to publish for the listener's port. Publishing is the job of the
    // DNS-SD backend; a network without one accepts the service and never reports it.
    struct Service {
        std::optional<std::string> name;  // absent: the system's computer name
        std::string type;
        std::optional<std::string> domain;  // absent: the default domain
        Bytes txtRecord;

        friend bool operator==(const Service&, const Service&) = default;
    };

    struct RegistrationChange {
        enum class Kind { add, remove };
        Kind kind = Kind::add;
        NWEndpoint endpoint;
    };

    using StateHandler = std::function<void(const State&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<NWConnection>)>;
    using RegistrationHandler = std::function<void(const RegistrationChange&)>;

    virtual ~NWListener() = default;

    // All before `start`.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    virtual void setService(std::optional<Service> service) = 0;
    virtual void setServiceRegistrationUpdateHandler(RegistrationHandler handler) = 0;

    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // Any thread; idempotent. Connections already accepted are not affected.
    virtual void cancel() = 0;

    // The bound port once known.
    virtual std::optional<std::uint16_t> port() const = 0;
};

}  // namespace Platform
