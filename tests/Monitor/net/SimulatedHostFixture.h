#pragma once

#include <gtest/gtest.h>

#include "Monitor/net/MonitorHost.h"
#include "PeerRecorder.h"
#include "Platform/dispatch/SimulatedRuntime.h"
#include "Platform/network/SimulatedNetwork.h"
#include "ScriptedPeer.h"

namespace Monitor {

// A started host on virtual time, with scripted phones to connect to it.
class SimulatedHostTest : public ::testing::Test {
  protected:
    static constexpr const char* hostID = "mac-host";

    void SetUp() override {
        host = makeHost(false);
        host->start();
        runtime->runUntilIdle();
    }

    std::shared_ptr<MonitorHost> makeHost(bool advertise) {
        auto made = std::make_shared<MonitorHost>(
            hostID, "Studio", "1.4.2", hostStore, advertise, 4, MonitorPeerConnection::Timing{},
            MonitorHost::Environment{runtime, network, "org.example"});
        made->setHandlers([this](const MonitorHost::Snapshot& s) { changes.push_back(s); },
                          [this](const Platform::UUID& id, const ControlMessage& m) {
                              delivered.emplace_back(id, m);
                          });
        return made;
    }

    std::uint16_t port() const {
        const auto snapshot = host->snapshot();
        const auto* listening = snapshot.listener.as<MonitorHost::ListenerState::Listening>();
        EXPECT_NE(listening, nullptr);
        return listening ? listening->port : 0;
    }

    std::shared_ptr<Platform::SimulatedConnection> dial() { return network->connection(port()); }

    // A phone that only opens the socket, from `address`.
    std::shared_ptr<TestSupport::ScriptedPeer> from(const std::string& address) {
        auto peer =
            TestSupport::ScriptedPeer::start(network->connection(port(), address), phoneQueue);
        runtime->runUntilIdle();
        return peer;
    }

    // A phone that only opens the socket.
    std::shared_ptr<TestSupport::ScriptedPeer> silentPhone() {
        auto peer = TestSupport::ScriptedPeer::start(dial(), phoneQueue);
        runtime->runUntilIdle();
        return peer;
    }

    // A phone that pairs: it resumes with a key both sides stored, or waits for the user.
    std::shared_ptr<TestSupport::ScriptedPeer> phone(const std::string& deviceID, bool storedKey) {
        auto store = std::make_shared<InMemoryPairingTrustStore>();
        if (storedKey) {
            const auto key = Platform::SymmetricKey::random();
            EXPECT_TRUE(hostStore->save(key, deviceID));
            EXPECT_TRUE(store->save(key, hostID));
        }
        auto peer = silentPhone();
        peer->runCoordinator(std::make_unique<PairingCoordinator>(
            PairingCoordinator::Role::guest,
            PairingHandshake(deviceID, "Phone " + deviceID, "ios", 1), store));
        settle(*peer);
        return peer;
    }

    // A phone paired by the user's confirmation, or resumed.
    std::shared_ptr<TestSupport::ScriptedPeer> trustedPhone(const std::string& deviceID,
                                                            bool storedKey) {
        auto peer = phone(deviceID, storedKey);
        if (!storedKey) {
            const auto pending = host->snapshot().pendingConfirmation();
            EXPECT_TRUE(pending.has_value());
            if (pending) host->confirm(pending->peer.id, true);
            settle(*peer);
        }
        EXPECT_TRUE(peer->coordinator().isTrusted());
        return peer;
    }

    void settle(TestSupport::ScriptedPeer& peer) {
        for (int round = 0; round < 20; ++round) {
            runtime->runUntilIdle();
            const auto before = peer.messages().size();
            peer.pumpCoordinator();
            runtime->runUntilIdle();
            if (peer.messages().size() == before) return;
        }
    }

    // What arrived after the pairing messages.
    static std::vector<ControlMessage> afterPairing(const TestSupport::ScriptedPeer& peer) {
        std::vector<ControlMessage> rest;
        for (const auto& message : peer.messages()) {
            const auto kind = message.kind();
            if (kind == ControlMessage::Kind::pairingOffer ||
                kind == ControlMessage::Kind::pairingProof ||
                kind == ControlMessage::Kind::pairingProofUnavailable ||
                kind == ControlMessage::Kind::pairingDecision) {
                continue;
            }
            rest.push_back(message);
        }
        return rest;
    }

    std::shared_ptr<Platform::SimulatedRuntime> runtime =
        std::make_shared<Platform::SimulatedRuntime>();
    std::shared_ptr<Platform::SimulatedNetwork> network =
        std::make_shared<Platform::SimulatedNetwork>();
    std::shared_ptr<Platform::DispatchQueue> phoneQueue = runtime->makeQueue("test.phones");
    std::shared_ptr<PairingTrustStore> hostStore = std::make_shared<InMemoryPairingTrustStore>();
    std::vector<MonitorHost::Snapshot> changes;
    std::vector<std::pair<Platform::UUID, ControlMessage>> delivered;
    std::shared_ptr<MonitorHost> host;
};

}  // namespace Monitor
