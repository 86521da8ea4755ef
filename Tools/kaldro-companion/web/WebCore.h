#pragma once

// What the web server's sessions share; its thread only, but for `pages`.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WebServer.h"

namespace KaldroCompanion {

class RelaySession;

struct WebServer::Core {
    struct PageFile {
        std::string contentType;
        std::shared_ptr<const std::string> body;  // shared by every response
    };

    // One connection counted against the limits, from its accept until its last owner lets go.
    class Slot {
      public:
        Slot(std::shared_ptr<Core> core, boost::asio::ip::address from)
            : core_(std::move(core)), from_(from) {
            ++core_->connections;
            ++core_->connectionsFrom[from_];
        }
        ~Slot() {
            --core_->connections;
            if (--core_->connectionsFrom[from_] == 0) core_->connectionsFrom.erase(from_);
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        const boost::asio::ip::address& from() const { return from_; }

      private:
        std::shared_ptr<Core> core_;
        boost::asio::ip::address from_;
    };

    explicit Core(Settings settingsIn) : settings(std::move(settingsIn)) {}

    // The registry's instances, read again at most twice a second: a stranger's requests must
    // not turn into file system work on the thread that carries every page's audio.
    const std::vector<WebInstance>& instances() {
        const auto now = std::chrono::steady_clock::now();
        if (!instancesReadAt || now - *instancesReadAt > std::chrono::milliseconds(500)) {
            cachedInstances =
                settings.instances ? settings.instances() : std::vector<WebInstance>{};
            instancesReadAt = now;
        }
        return cachedInstances;
    }
    std::optional<WebInstance> instance(const std::string& id) {
        for (const auto& each : instances()) {
            if (each.instanceID == id) return each;
        }
        return std::nullopt;
    }
    void report(const std::string& line) const {
        if (settings.report) settings.report(line);
    }

    Settings settings;
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::map<std::string, PageFile> files;  // by request path
    std::atomic<int> pages{0};
    std::map<boost::asio::ip::address, int> pagesFrom;
    int connections = 0;
    std::map<boost::asio::ip::address, int> connectionsFrom;
    std::set<std::weak_ptr<RelaySession>, std::owner_less<>> relays;
    std::map<const void*, std::function<void()>> closers;  // HTTP connections, to stop them
    std::vector<WebInstance> cachedInstances;
    std::optional<std::chrono::steady_clock::time_point> instancesReadAt;
    bool stopping = false;
};

}  // namespace KaldroCompanion
