/*
 * Turns what the user asked for into a host and port to connect to, either by parsing a typed
 * HOST:PORT or by browsing the network for a plug-in. Browsing runs on a queue whose callback
 * leaves its latest news behind a mutex, while the calling thread polls it, picks a service, stops
 * the browser and has the service resolved to an address. Failures carry a number and a text: 0
 * for a requested stop, 1 for network trouble, 2 for a wrong or ambiguous request and 4 for
 * nothing found.
 */
#include "Discovery.h"

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "Monitor/net/MonitorBrowser.h"

namespace KaldroListen {

// Keeps names from the network from breaking lines or steering the terminal: "A\nB" becomes "A?B".
// Bytes from 0x80 up stay, so UTF-8 names survive.
std::string printable(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        // Where char is signed, a UTF-8 byte would be negative and pass for a control character
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

tl::expected<Target, Failure> parseHostPort(const std::string& text) {
    // The last colon is the separator, because an IPv6 host has colons of its own.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return tl::unexpected(Failure{2, "--connect wants HOST:PORT, not \"" + text + "\""});
    }
    std::string host = text.substr(0, colon);
    // "[::1]:8770" gives the host "::1"; the brackets only set it apart from the port.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used);
        // stoul stops quietly at the first character that is no digit, so "80x" would pass as 80.
        // Port 0 stands for every kind of bad number until the check below.
        if (used != text.size() - colon - 1) port = 0;
    } catch (const std::exception&) {
        port = 0;
    }
    if (port == 0 || port > 65535) {
        return tl::unexpected(Failure{2, "bad port in \"" + text + "\""});
    }
    return Target{host, static_cast<std::uint16_t>(port), {}};
}

tl::expected<Target, Failure> discover(const std::shared_ptr<Platform::AsioNetwork>& network,
                                       const std::shared_ptr<Platform::DispatchRuntime>& runtime,
                                       const std::string& name, double timeoutSeconds,
                                       const volatile std::sig_atomic_t& stopRequested) {
    using Clock = std::chrono::steady_clock;
    using State = Monitor::MonitorBrowser::State;
    const auto queue = runtime->makeQueue("kaldro.listen.browse");
    auto browser = Monitor::MonitorBrowser::make(queue, network);
    // Guards `state` and `found`, which the browser's callback writes and the polling loop reads.
    std::mutex lock;
    State state;
    std::vector<Monitor::MonitorBrowser::Found> found;
    browser->start([&](const State& s, const std::vector<Monitor::MonitorBrowser::Found>& f) {
        std::lock_guard guard(lock);
        state = s;
        found = f;
    });
    const auto stopBrowsing = [&] {
        browser->stop();
        // Until the stop has run: the callback refers to this frame.
        std::promise<void> done;
        // Queued behind the work already there, so once it has run no earlier callback is still
        // using these locals.
        queue->async([&] { done.set_value(); });
        done.get_future().wait();
    };

    // Wait for the one asked for, or for the list to settle when choosing the only one.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // With no name given, a lone plug-in is not taken before this, so that a second one has time
    // to show up and make the choice ambiguous.
    const auto settleAfter = Clock::now() + std::chrono::milliseconds(1500);
    std::optional<Monitor::MonitorBrowser::Found> chosen;
    auto waitingSince = Clock::now();  // while not waiting: now
    std::vector<Monitor::MonitorBrowser::Found> seen;
    while (!stopRequested && Clock::now() < deadline) {
        {
            std::lock_guard guard(lock);
            // Copied so that the choice below works without holding the lock.
            seen = found;
            if (state.kind == State::Case::failed ||
                state.kind == State::Case::localNetworkDenied) {
                break;
            }
            // No daemon to ask: say so soon rather than search in silence until the time-out.
            if (state.kind != State::Case::waiting) {
                // Moves along while the browser is not waiting, so the 3 seconds count one
                // unbroken wait.
                waitingSince = Clock::now();
            } else if (Clock::now() - waitingSince > std::chrono::seconds(3)) {
                break;
            }
        }
        // A name needs no settling time: the first list that holds an exact match decides.
        if (!name.empty()) {
            for (const auto& f : seen) {
                if (f.serviceName == name) chosen = f;
            }
            if (chosen) break;
        } else if (seen.size() == 1 && Clock::now() > settleAfter) {
            chosen = seen.front();
            break;
        } else if (seen.size() > 1 && Clock::now() > settleAfter) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    State last;
    {
        std::lock_guard guard(lock);
        last = state;
    }
    // Has to come before every return below, since the callback refers to locals of this function.
    stopBrowsing();
    if (stopRequested) return tl::unexpected(Failure{0, {}});
    if (!chosen) {
        // Still waiting at the end counts as a failure too, as the search never got going.
        if (last.kind == State::Case::failed || last.kind == State::Case::waiting) {
            return tl::unexpected(Failure{1, "cannot look for plug-ins on the network: " +
                                                 Platform::explainNetworkError(last.text) +
                                                 "; use --connect HOST:PORT"});
        }
        if (last.kind == State::Case::localNetworkDenied) {
            return tl::unexpected(Failure{1, "local network access is not allowed"});
        }
        std::string list;
        for (const auto& f : seen) list += "\n  " + printable(f.serviceName);
        if (seen.size() > 1 && name.empty()) {
            return tl::unexpected(
                Failure{2, "more than one plug-in is listening; name one:" + list});
        }
        return tl::unexpected(
            Failure{4, name.empty() ? "no plug-in found on the network"
                                    : "no plug-in named \"" + printable(name) + "\"" +
                                          (seen.empty() ? std::string() : "; found:" + list)});
    }

    // The named service to a host and port.
    const auto* service = chosen->endpoint.asService();
    // Shared with the completion, so that Ctrl-C can stop waiting for it.
    struct Pending {
        std::mutex lock;
        std::optional<Platform::DNSSD::Resolved> resolved;
    };
    // Owned jointly with the completion, which may still run after a Ctrl-C has made this function
    // return.
    auto pending = std::make_shared<Pending>();
    network->dnssd()->resolve(*service, queue, [pending](Platform::DNSSD::Resolved r) {
        std::lock_guard guard(pending->lock);
        pending->resolved = std::move(r);
    });
    // The outer optional says whether an answer has come; the value inside is either an address or
    // an error.
    std::optional<Platform::DNSSD::Resolved> resolved;
    while (!resolved) {
        if (stopRequested) return tl::unexpected(Failure{0, {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Taken after the sleep, so the completion is not kept waiting for the lock meanwhile.
        std::lock_guard guard(pending->lock);
        resolved = pending->resolved;
    }
    if (!*resolved) {
        return tl::unexpected(Failure{
            1,
            "cannot find the address of \"" + printable(chosen->serviceName) + "\" (" +
                Platform::explainNetworkError(Platform::describeNetworkError(resolved->error())) +
                ")"});
    }
    return Target{(*resolved)->host, (*resolved)->port, chosen->serviceName};
}

}  // namespace KaldroListen
