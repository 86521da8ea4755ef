/*
 * Builds the links a phone can open to reach the web server, and draws a link as a QR code for a
 * terminal. One link comes from the host name; the other needs an interface that is up, is not
 * loopback and holds a private IPv4 address, with the default route's interface preferred. Nothing
 * is kept between calls, so a changed network shows at the next one.
 */
#include "WebAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <qrencode.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace KaldroCompanion {

namespace {

bool isPrivate(std::uint32_t address) {
    return (address >> 24) == 10 || (address >> 20) == 0xAC1 || (address >> 16) == 0xC0A8;
}

// The interface of the IPv4 default route: the one phones on the LAN share with this computer
// (not a container bridge's or a VPN's).
std::optional<std::string> defaultRouteInterface() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination;
        // The table writes a destination as eight hex digits, all zero for the default route. The
        // first such row wins, whatever its metric.
        if (fields >> name >> destination && destination == "00000000") return name;
    }
    return std::nullopt;
}

std::optional<std::string> privateAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
    const auto routed = defaultRouteInterface();
    std::optional<std::string> first;
    for (auto* each = list; each; each = each->ifa_next) {
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET) continue;
        if ((each->ifa_flags & IFF_UP) == 0 || (each->ifa_flags & IFF_LOOPBACK) != 0) continue;
        sockaddr_in in{};
        std::memcpy(&in, each->ifa_addr, sizeof in);
        if (!isPrivate(ntohl(in.sin_addr.s_addr))) continue;
        std::array<char, INET_ADDRSTRLEN> text{};
        if (!::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size())) continue;
        // A match on the routed interface ends the search; the first other private address is kept
        // as a fallback, also for when there is no default route.
        if (routed && *routed == each->ifa_name) return text.data();
        if (!first) first = text.data();
    }
    return first;
}

}  // namespace

WebAddresses webAddresses(std::uint16_t port) {
    // One byte less than the array is offered, so the last zero stays and ends even a name that
    // was cut short.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0')
        std::snprintf(host.data(), host.size(), "localhost");
    const auto suffix = ":" + std::to_string(port) + "/";
    WebAddresses addresses{"http://" + std::string(host.data()) + ".local" + suffix, std::nullopt};
    if (const auto address = privateAddress()) addresses.byAddress = "http://" + *address + suffix;
    return addresses;
}

std::string terminalQRCode(const std::string& text) {
    const std::unique_ptr<QRcode, decltype(&::QRcode_free)> code(
        ::QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), ::QRcode_free);
    if (!code) return {};
    constexpr int quiet = 2;
    const int width = code->width;
    const auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    // Light modules are drawn, dark ones left blank, so that the code reads on a dark terminal.
    std::string out;
    // Each line covers rows y and y + 1. With a width of 21, y runs from -2 to 22, and the last
    // line's lower row, 23, lies outside the code, where dark() answers false and it is drawn
    // light like the margin.
    for (int y = -quiet; y < width + quiet; y += 2) {
        for (int x = -quiet; x < width + quiet; ++x) {
            const bool top = !dark(x, y), bottom = !dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "\n";
    }
    return out;
}

}  // namespace KaldroCompanion
