#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Monitor/control/ControlMessage.h"
#include "Platform/network/NWEndpoint.h"

namespace Monitor {

// The published state and settings of one control connection; `MonitorPeerConnection` names
// them `Timing`, `CloseReason`, `Status`, `Info` and `Event`.

// Seconds.
struct PeerConnectionTiming {
    double pairingTimeout = 120;  // from "ready" until trusted
    double pingInterval = 2;      // heartbeat ticks between a guest's pings
    double silenceLimit = 8;      // longest quiet once trusted
    // From "ready" until offers and proofs must have been exchanged (the pairing then
    // resumed or waits for the user): every end sends them at once, so only a socket held
    // open to take a slot waits longer.
    double exchangeTimeout = 10;

    friend bool operator==(const PeerConnectionTiming&, const PeerConnectionTiming&) = default;
};

struct PeerCloseReason {
    enum class Case {
        protocolError,
        network,
        rejected,
        timedOut,
        peerClosed,
        silent,
        localNetworkDenied,
        cancelled
    };
    Case kind = Case::cancelled;
    std::string text;  // protocolError and network only

    static PeerCloseReason protocolError(std::string text) {
        return {Case::protocolError, std::move(text)};
    }
    static PeerCloseReason network(std::string text) { return {Case::network, std::move(text)}; }
    static PeerCloseReason of(Case kind) { return {kind, {}}; }

    // "protocolError(framing)", "network(POSIX 54)", "silent", …
    std::string description() const;
    friend bool operator==(const PeerCloseReason&, const PeerCloseReason&) = default;
};

struct PeerStatus {
    struct Connecting {
        friend bool operator==(const Connecting&, const Connecting&) = default;
    };
    struct Pairing {
        friend bool operator==(const Pairing&, const Pairing&) = default;
    };
    struct AwaitingConfirmation {
        std::string code;
        friend bool operator==(const AwaitingConfirmation&, const AwaitingConfirmation&) = default;
    };
    struct Connected {
        bool resumed = false;
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Closed {
        PeerCloseReason reason;
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    using Value = std::variant<Connecting, Pairing, AwaitingConfirmation, Connected, Closed>;

    Value value;

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
    std::string description() const;
    friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct PeerInfo {
    PeerStatus status;
    std::optional<std::string> peerDeviceID;
    std::optional<std::string> peerName;
    std::optional<std::string> peerPlatform;
    bool keySaveFailed = false;
    std::optional<double> roundTripMilliseconds;
    std::optional<Platform::NWEndpoint> remote;
    // The security version both offers allowed: 2 seals datagrams and records; 1 until known.
    std::int64_t securityVersion = 1;

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct PeerEvent {
    struct Changed {
        PeerInfo info;
    };
    struct Message {
        ControlMessage message;
    };
    std::variant<Changed, Message> value;
};

}  // namespace Monitor
