// kaldro-udp-relay: passes UDP between a client and a target through a seeded bad network.
//   kaldro-udp-relay --to 127.0.0.1:50000 --loss 0.05 --burst 2 --delay-ms 5 --jitter-ms 3
// Clients send to the port it prints. On SIGINT or SIGTERM it prints what it did, as JSON.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "Tools/common/CommandLine.h"
#include "UDPRelay.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

void printCounts(const char* name, const Platform::UDPCounts& c, std::uint64_t delivered) {
    std::printf(
        "\"%s\": {\"sent\": %llu, \"dropped\": %llu, \"duplicated\": %llu, "
        "\"reordered\": %llu, \"spiked\": %llu, \"delivered\": %llu}",
        name, static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered),
        static_cast<unsigned long long>(c.spiked), static_cast<unsigned long long>(delivered));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Relays UDP through a seeded bad network"};
    KaldroTools::commandLine(app, "kaldro-udp-relay", {{1, "cannot open its socket"}});
    std::string to;
    KaldroRelay::UDPRelay::Options options;
    double delayMs = 0, jitterMs = 0, reorderMs = 3, spikeMs = 40;
    double upLoss = -1;
    app.add_option("--to", to, "target HOST:PORT")->required();
    using KaldroTools::within;
    app.add_option("--listen", options.listenPort, "the relay's port (0: any)")
        ->check(within(0, 65535));
    app.add_option("--loss", options.toClient.loss, "share of datagrams lost")->check(within(0, 1));
    app.add_option("--burst", options.toClient.meanBurst, "mean loss burst, in datagrams")
        ->check(within(1, 1e6));
    app.add_option("--duplicate", options.toClient.duplicate, "share duplicated")
        ->check(within(0, 1));
    app.add_option("--reorder", options.toClient.reorder, "share held back")->check(within(0, 1));
    app.add_option("--reorder-ms", reorderMs, "how long a held-back datagram waits")
        ->check(within(0, 60000));
    app.add_option("--delay-ms", delayMs, "one-way delay")->check(within(0, 60000));
    app.add_option("--jitter-ms", jitterMs, "extra delay, uniform in [0, jitter)")
        ->check(within(0, 60000));
    app.add_option("--spike", options.toClient.spike, "share delayed by a spike")
        ->check(within(0, 1));
    app.add_option("--spike-ms", spikeMs, "how long a spike delays a datagram")
        ->check(within(0, 60000));
    app.add_option("--up-loss", upLoss, "loss towards the target (default: as --loss)")
        ->check(within(0, 1));
    app.add_option("--seed", options.toClient.seed, "random seed");
    if (const auto code = KaldroTools::parse(app, argc, argv)) return *code;

    const auto colon = to.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "kaldro-udp-relay: --to wants HOST:PORT\n";
        return 2;
    }
    options.targetHost = to.substr(0, colon);
    if (options.targetHost.size() > 1 && options.targetHost.front() == '[') {
        options.targetHost = options.targetHost.substr(1, options.targetHost.size() - 2);
    }
    try {
        options.targetPort = static_cast<std::uint16_t>(std::stoul(to.substr(colon + 1)));
    } catch (const std::exception&) {
        std::cerr << "kaldro-udp-relay: bad port in " << to << "\n";
        return 2;
    }
    const auto ms = [](double v) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(v * 1e6));
    };
    options.toClient.delay = ms(delayMs);
    options.toClient.jitter = ms(jitterMs);
    options.toClient.reorderDelay = ms(reorderMs);
    options.toClient.spikeDelay = ms(spikeMs);
    options.toTarget = options.toClient;
    options.toTarget.seed = options.toClient.seed + 1;
    if (upLoss >= 0) options.toTarget.loss = upLoss;

    auto relay = KaldroRelay::UDPRelay::start(options);
    if (!relay) {
        std::cerr << "kaldro-udp-relay: " << relay.error() << "\n";
        return 1;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::cout << "relaying 127.0.0.1:" << (*relay)->port() << " -> " << to << std::endl;
    while (!stopRequested) pause();
    using D = KaldroRelay::UDPRelay::Direction;
    std::printf("{");
    printCounts("toTarget", (*relay)->counts(D::toTarget), (*relay)->delivered(D::toTarget));
    std::printf(", ");
    printCounts("toClient", (*relay)->counts(D::toClient), (*relay)->delivered(D::toClient));
    std::printf("}\n");
    return 0;
}
