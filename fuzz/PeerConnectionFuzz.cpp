// libFuzzer target: a host-role MonitorPeerConnection fed arbitrary segments, user answers and
// passing time on the simulated runtime. The input is a list of operations:
//   0, n, n bytes  a segment from the phone
//   1, s           s × 0.5 s pass
//   2, b           the user answers (b odd: accept)
//   3              the phone's side goes away
// Invariants: it never crashes, closes at most once, and a closed connection stays closed.
#include <cstdint>
#include <memory>

#include "Monitor/net/MonitorPeerConnection.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Monitor;
    auto runtime = std::make_shared<Platform::SimulatedRuntime>();
    auto network = std::make_shared<Platform::SimulatedNetwork>();
    auto queue = runtime->makeQueue("fuzz");
    auto listener = network->makeListener(MonitorService::tcpParameters()).value();
    std::shared_ptr<Platform::NWConnection> server;
    listener->setNewConnectionHandler([&](auto connection) { server = connection; });
    listener->start(queue);
    runtime->runUntilIdle();
    auto client = network->connection(*listener->port());
    client->start(queue);
    runtime->runUntilIdle();
    if (!server) __builtin_trap();

    int closes = 0;
    bool closed = false;
    auto connection = std::make_shared<MonitorPeerConnection>(
        server, MonitorPeerConnection::Role::host, PairingHandshake("mac-fuzz", "Fuzz", "mac"),
        std::make_shared<InMemoryPairingTrustStore>(), queue, MonitorPeerConnection::Timing{},
        [&](MonitorPeerConnection&, const PeerEvent& event) {
            const auto* changed = std::get_if<PeerEvent::Changed>(&event.value);
            if (closed) __builtin_trap();  // nothing after the close
            if (changed && changed->info.status.is<PeerStatus::Closed>()) {
                closed = true;
                ++closes;
            }
        });
    connection->start();
    runtime->runUntilIdle();

    for (std::size_t at = 0; at < size;) {
        const auto op = data[at++] % 4;
        const std::size_t argument = at < size ? data[at++] : 0;
        switch (op) {
            case 0: {
                const auto count = std::min(argument, size - at);
                client->send(Platform::Bytes(data + at, data + at + count), nullptr);
                at += count;
                break;
            }
            case 1:
                runtime->advance(0.5 * static_cast<double>(argument));
                break;
            case 2:
                connection->confirm(argument % 2 == 1);
                break;
            case 3:
                client->cancel();
                break;
        }
        runtime->runUntilIdle();
    }
    runtime->advance(200.0);
    if (closes > 1) __builtin_trap();
    return 0;
}
