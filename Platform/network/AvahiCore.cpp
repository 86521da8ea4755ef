/*
 * Converts between Avahi's C types and the backend's own, and runs the life of the shared daemon
 * connection. Client state changes are passed to the sessions as connected or disconnected; a
 * failed client is replaced from a timer on the poll's thread. Shutting down ends the sessions
 * first, then the thread, then the client.
 */
#include "Platform/network/AvahiCore.h"

#include <net/if.h>

#include <avahi-common/malloc.h>

#include <cstddef>
#include <utility>

#include "Platform/foundation/Precondition.h"

namespace Platform::Avahi {

// Takes ownership of the text: it is copied and then freed with Avahi's own allocator. Null gives
// an empty string.
std::string takeAvahiString(char* text) {
    std::string taken = text ? text : "";
    avahi_free(text);
    return taken;
}

tl::expected<StringList, NWError> stringListFromWire(const Bytes& wire) {
    StringList list;
    std::size_t at = 0;
    while (at < wire.size()) {
        const std::size_t length = wire[at++];
        // Compared with what is left after the length byte, so the subtraction cannot wrap. The
        // bytes 3, a, =, 1, 0 give one string, a=1, and the final zero length adds nothing.
        if (length > wire.size() - at) return tl::unexpected(NWError::dns(DNSSDError::badParam));
        // An empty string is what an empty record holds: nothing to publish.
        if (length > 0) {
            list.reset(avahi_string_list_add_arbitrary(list.release(), wire.data() + at, length));
            if (!list) return tl::unexpected(NWError::dns(DNSSDError::noMemory));
        }
        at += length;
    }
    // Avahi adds at the front, so the list is built backwards and turned round here. Empty input
    // succeeds with a null list.
    list.reset(avahi_string_list_reverse(list.release()));
    return list;
}

TXT txtFromStringList(AvahiStringList* list) {
    TXT txt;
    for (auto* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        // Built with the size because a TXT value may contain zero bytes.
        std::string text = value ? std::string(value, size) : std::string();
        avahi_free(value);
        // emplace leaves an existing key alone, which is what makes the first of repeated keys
        // win.
        txt.emplace(takeAvahiString(key), std::move(text));
    }
    return txt;
}

std::string hostText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string host = text;
    const auto* bytes = address.data.ipv6.address;
    // Tests for fe80::/10, the top ten bits: fe80 and febf match, fec0 does not.
    const bool linkLocal =
        address.proto == AVAHI_PROTO_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    char name[IF_NAMESIZE] = {};
    // An unspecified interface is negative and has no name; the address is then returned without a
    // suffix. With one, the text looks like fe80::1%eth0.
    if (linkLocal && interface > 0 &&
        if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
        host += '%';
        host += name;
    }
    return host;
}

}  // namespace Platform::Avahi

namespace Platform {

void AvahiDNSSD::Core::clientChanged(AvahiClient* changed, AvahiClientState state, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    Avahi::InsidePoll inside(&core);
    // The first call comes from inside avahi_client_new, before it has returned the client.
    core.client = changed;
    core.state = state;
    if (core.closed) return;
    if (Avahi::isConnected(state)) {
        // In the connecting branch below no reconnect is armed, because a NO_FAIL client waits for
        // the daemon by itself.
        core.tellSessions([&](Avahi::Session& session) { session.connected(changed, state); });
    } else if (state == AVAHI_CLIENT_CONNECTING) {
        core.tellSessions(
            [](Avahi::Session& session) { session.disconnected(AVAHI_ERR_NO_DAEMON); });
    } else {
        const int error = avahi_client_errno(changed);
        core.tellSessions([error](Avahi::Session& session) { session.disconnected(error); });
        // A failed client stays failed; it cannot be freed inside its own callback.
        core.armReconnect(0);
    }
}

void AvahiDNSSD::Core::reconnectDue(AvahiTimeout*, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    Avahi::InsidePoll inside(&core);
    if (core.closed) return;
    // The sessions were told of the failure before this timer was armed and have dropped their
    // objects, so freeing the client leaves them no dangling pointers.
    if (core.client != nullptr) {
        avahi_client_free(core.client);
        core.client = nullptr;
    }
    core.connect();
}

void AvahiDNSSD::Core::shutDown() {
    // Stopping the poll waits for its thread to end, which that thread cannot do for itself.
    precondition(Avahi::insidePoll != this, "a DNS-SD backend is not destroyed on its own thread");
    std::vector<std::shared_ptr<Avahi::Session>> ending;
    {
        Avahi::PollLock lock(*this);
        // Set before the lock is released, so a callback that runs before the thread stops neither
        // tells sessions nor reconnects.
        closed = true;
        ending.swap(sessions);
        for (const auto& session : ending) session->shutDown();
    }
    // Called without the lock, since the thread may need it to finish. The poll itself is freed
    // with the core, because browsers that outlive the backend still lock it.
    avahi_threaded_poll_stop(poll);
    Avahi::PollLock lock(*this);
    if (client != nullptr) avahi_client_free(client);
    client = nullptr;
}

}  // namespace Platform
