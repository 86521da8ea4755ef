#pragma once

// What the web server's sessions share; its thread only, but for `pages`.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "WebServer.h"

namespace KaldroCompanion {

class RelaySession;

struct WebServer::Core {
    struct PageFile {
        std::string contentType;
        std::string body;
    };

    explicit Core(Settings settingsIn) : settings(std::move(settingsIn)) {}

    std::optional<WebInstance> instance(const std::string& id) const {
        if (!settings.instances) return std::nullopt;
        for (auto& each : settings.instances()) {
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
    std::set<std::weak_ptr<RelaySession>, std::owner_less<>> relays;
    bool stopping = false;
};

}  // namespace KaldroCompanion
