#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/dispatch/DispatchQueue.h"
#include "Platform/network/NWEndpoint.h"
#include "Platform/network/NWError.h"

namespace Platform {

// Browses DNS-SD for one service type. Set the handlers, then `start` it on a queue: handlers
// run on that queue. Every change of the results hands over the complete current set.
class NWBrowser {
  public:
    struct Descriptor {
        std::string type;                   // "_kaldro-mon._tcp"
        std::optional<std::string> domain;  // absent: the default domain
        bool includeTXTRecord = true;
        friend bool operator==(const Descriptor&, const Descriptor&) = default;
    };

    struct State {
        enum class Case { setup, ready, waiting, failed, cancelled };
        Case kind = Case::setup;
        std::optional<NWError> error;  // waiting and failed
        friend bool operator==(const State&, const State&) = default;
    };

    struct Result {
        NWEndpoint endpoint;  // a named service
        // The TXT record's keys and values, when the result carries DNS-SD metadata.
        std::optional<std::map<std::string, std::string>> txt;
        friend bool operator==(const Result&, const Result&) = default;
    };

    using StateHandler = std::function<void(const State&)>;
    using ResultsHandler = std::function<void(const std::vector<Result>& results)>;

    virtual ~NWBrowser() = default;

    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void setBrowseResultsChangedHandler(ResultsHandler handler) = 0;
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // Any thread; idempotent. Nothing is reported after it but `cancelled`.
    virtual void cancel() = 0;
};

}  // namespace Platform
