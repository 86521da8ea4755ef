#include "Monitor/net/MonitorBrowser.h"

#include <algorithm>
#include <charconv>

#include "Monitor/net/MonitorService.h"

namespace Monitor {

std::shared_ptr<MonitorBrowser> MonitorBrowser::make(std::shared_ptr<Platform::DispatchQueue> queue,
                                                     std::shared_ptr<Platform::Network> network) {
    return std::shared_ptr<MonitorBrowser>(
        new MonitorBrowser(std::move(queue), std::move(network)));
}

std::optional<std::int64_t> MonitorBrowser::parseVersion(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read with the sign so that the most negative value is in range too.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

void MonitorBrowser::start(OnUpdate onUpdate) {
    queue_->async([self = shared_from_this(), onUpdate = std::move(onUpdate)]() mutable {
        self->startOnQueue(std::move(onUpdate));
    });
}

void MonitorBrowser::stop() {
    queue_->async([self = shared_from_this()] { self->stopOnQueue(); });
}

void MonitorBrowser::startOnQueue(OnUpdate onUpdate) {
    onUpdate_ = std::move(onUpdate);
    if (browser_) {
        notify();
        return;
    }
    auto browser = network_->makeBrowser(
        {std::string(MonitorService::bonjourType), std::nullopt, /*includeTXTRecord=*/true});
    const auto weakSelf = weak_from_this();
    const auto weakBrowser = std::weak_ptr(browser);
    browser->setStateUpdateHandler(
        [weakSelf, weakBrowser](const Platform::NWBrowser::State& state) {
            auto self = weakSelf.lock();
            if (!self || !self->browser_ || self->browser_ != weakBrowser.lock()) return;
            self->browserState(state);
        });
    browser->setBrowseResultsChangedHandler(
        [weakSelf, weakBrowser](const std::vector<Platform::NWBrowser::Result>& results) {
            auto self = weakSelf.lock();
            if (!self || !self->browser_ || self->browser_ != weakBrowser.lock()) return;
            self->resultsChanged(results);
        });
    browser_ = browser;
    state_ = {State::Case::browsing, {}};
    browser->start(queue_);
    notify();
}

void MonitorBrowser::stopOnQueue() {
    discardBrowser();
    found_.clear();
    state_ = {State::Case::stopped, {}};
    notify();
}

void MonitorBrowser::discardBrowser() {
    if (browser_) browser_->cancel();
    browser_ = nullptr;
}

void MonitorBrowser::browserState(const Platform::NWBrowser::State& state) {
    using Case = Platform::NWBrowser::State::Case;
    const auto denied = [&] {
        return state.error && state.error->domain == Platform::NWError::Domain::dns &&
               state.error->code == MonitorService::dnsPolicyDenied;
    };
    const auto text = [&] {
        return state.error ? Platform::describeNetworkError(*state.error) : std::string();
    };
    switch (state.kind) {
        case Case::failed:
            state_ = denied() ? State{State::Case::localNetworkDenied, {}}
                              : State{State::Case::failed, text()};
            discardBrowser();
            found_.clear();
            break;
        case Case::waiting:
            state_ = denied() ? State{State::Case::localNetworkDenied, {}}
                              : State{State::Case::waiting, text()};
            break;
        case Case::ready:
            state_ = {State::Case::browsing, {}};
            break;
        default:
            return;
    }
    notify();
}

void MonitorBrowser::resultsChanged(const std::vector<Platform::NWBrowser::Result>& results) {
    std::vector<Found> found;
    for (const auto& result : results) {
        const auto* service = result.endpoint.asService();
        if (!service) continue;
        Found entry{result.endpoint, service->name, std::nullopt,
                    std::nullopt,    std::nullopt,  std::nullopt};
        if (result.txt) {
            const auto value = [&](std::string_view key) -> std::optional<std::string> {
                const auto it = result.txt->find(std::string(key));
                if (it == result.txt->end()) return std::nullopt;
                return it->second;
            };
            entry.deviceID = value(MonitorService::TXTKey::deviceID);
            entry.deviceName = value(MonitorService::TXTKey::name);
            if (const auto version = value(MonitorService::TXTKey::protocolVersion)) {
                entry.protocolVersion = parseVersion(*version);
            }
            if (const auto version = value(MonitorService::TXTKey::securityVersion)) {
                entry.securityVersion = parseVersion(*version);
            }
        }
        found.push_back(std::move(entry));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.serviceName < b.serviceName; });
    found_ = std::move(found);
    notify();
}

void MonitorBrowser::notify() {
    if (onUpdate_) onUpdate_(state_, found_);
}

}  // namespace Monitor
