#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Monitor/control/ControlMessage.h"
#include "Monitor/net/MonitorPeerConnection.h"
#include "Monitor/pairing/PairingTrustStore.h"
#include "Platform/crypto/SymmetricKey.h"
#include "Platform/dispatch/DispatchRuntime.h"
#include "Platform/foundation/UUID.h"
#include "Platform/network/Network.h"

namespace Monitor {

// The plug-in's control server.
//
// It listens for phones, wraps each accepted socket in a host-role `MonitorPeerConnection` and
// follows every peer's `Info`. At most `maxPeers` peers are trusted at once; connections not
// yet trusted have slots of their own (`maxUntrusted`, one per source address, `maxAwaiting`
// of them waiting for the user), so strangers holding sockets open never keep a paired phone
// out: a full host closes the oldest untrusted connection to make room, never a trusted one.
// Everything runs on one serial queue shared by the listener and all peer connections, so their
// events and the public operations are strictly serialised. Other threads see two things only, each
// a copy under `lock`: the `Snapshot` (the panel) and the session keys of connected peers (the
// audio sender). A peer that becomes trusted is welcomed with "hello" and the cached stream, song
// and overview descriptions; later changes of the cache are fanned out to every connected peer
// once.
class MonitorHost : public std::enable_shared_from_this<MonitorHost> {
  public:
    struct ListenerState {
        struct Stopped {
            friend bool operator==(const Stopped&, const Stopped&) = default;
        };
        struct Starting {
            friend bool operator==(const Starting&, const Starting&) = default;
        };
        struct Listening {
            std::uint16_t port = 0;
            std::optional<std::string> advertisedName;
            friend bool operator==(const Listening&, const Listening&) = default;
        };
        struct Waiting {
            std::string text;
            friend bool operator==(const Waiting&, const Waiting&) = default;
        };
        struct Failed {
            std::string text;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        struct LocalNetworkDenied {
            friend bool operator==(const LocalNetworkDenied&, const LocalNetworkDenied&) = default;
        };
        using Value =
            std::variant<Stopped, Starting, Listening, Waiting, Failed, LocalNetworkDenied>;

        Value value;

        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&value);
        }
        friend bool operator==(const ListenerState&, const ListenerState&) = default;
    };

    struct Peer {
        Platform::UUID id;
        MonitorPeerConnection::Info info;
        friend bool operator==(const Peer&, const Peer&) = default;
    };

    struct PendingConfirmation {
        Peer peer;
        std::string code;
    };

    struct Snapshot {
        ListenerState listener;
        std::vector<Peer> peers;  // in order of acceptance

        // Peers whose status is `connected`, resumed or not.
        std::int64_t connectedCount() const;
        // The first peer awaiting the user's confirmation, with its code.
        std::optional<PendingConfirmation> pendingConfirmation() const;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    using AudioKeys = std::map<Platform::UUID, DatagramKeys>;
    using PeerHosts = std::map<Platform::UUID, std::string>;
    using ChangeHandler = std::function<void(const Snapshot&)>;
    using MessageHandler = std::function<void(const Platform::UUID&, const ControlMessage&)>;

    // Where the host's queue and sockets come from.
    struct Environment {
        std::shared_ptr<Platform::DispatchRuntime> runtime;
        std::shared_ptr<Platform::Network> network;
        std::string identifierPrefix;  // empty: the build's setting
    };

    static constexpr double listenerRestartDelay = 3.0;
    // Connections not yet trusted, held beside the `maxPeers` trusted ones; one per address.
    static constexpr std::int64_t maxUntrusted = 4;
    // How long an untrusted connection keeps its place against a newer one from its address.
    static constexpr double addressGrace = 1.0;
    // Pairings that may wait for the user's answer at once, one per address (a newer one from
    // it replaces the older); a further one is declined.
    static constexpr std::int64_t maxAwaiting = 2;
    // Security version 1 offers answered a minute, as many banked: for all devices without a
    // key together, and for each device with one. Each answer shows a go-between a code it may
    // be matching against a version 2 listener's.
    static constexpr std::int64_t version1OffersPerMinute = 6;

    // Must be owned by a `std::shared_ptr`. Starts nothing.
    MonitorHost(std::string deviceID, std::string deviceName, std::string appVersion,
                std::shared_ptr<PairingTrustStore> trustStore, bool advertise,
                std::int64_t maxPeers, MonitorPeerConnection::Timing timing,
                Environment environment);
    // A host let go without `stop` still closes its port; its peers close with their objects.
    ~MonitorHost();
    MonitorHost(const MonitorHost&) = delete;
    MonitorHost& operator=(const MonitorHost&) = delete;

    // Any thread unless said otherwise; asynchronous operations run on `queue` and do nothing
    // once the host is gone, except `stop`, which keeps it until it has run.
    void setHandlers(ChangeHandler onChange, MessageHandler onMessage);
    Snapshot snapshot() const;    // synchronous, any thread
    AudioKeys audioKeys() const;  // synchronous, any thread
    // The numeric address of each connected peer's control connection, for the same peers as
    // `audioKeys`: the audio sender takes subscriptions only from there. Synchronous, any thread.
    PeerHosts peerHosts() const;
    void start();
    void stop();
    void confirm(const Platform::UUID& peerID, bool accepted);
    void disconnect(const Platform::UUID& peerID);
    void forget(const std::string& peerDeviceID);  // synchronous, on the caller's thread
    void setStreamInfo(std::optional<ControlMessage::StreamInfo> streamInfo);
    void setSongInfo(std::optional<ControlMessage::SongInfo> songInfo);
    void setOverview(std::optional<ControlMessage::Overview> overview);
    void setTrackOverviews(std::vector<ControlMessage::Overview> overviews);
    void send(ControlMessage message, const Platform::UUID& peerID);
    void broadcast(ControlMessage message);

    const std::shared_ptr<Platform::DispatchQueue>& queue() const { return queue_; }

  private:
    void startListener();
    void handleListenerState(const Platform::NWListener* listener,
                             const Platform::NWListener::State& state);
    void handleRegistration(const Platform::NWListener::RegistrationChange& change);
    void scheduleRestart();
    void accept(std::shared_ptr<Platform::NWConnection> connection);
    void handlePeerEvent(MonitorPeerConnection& connection,
                         const MonitorPeerConnection::Event& event);
    void welcome(MonitorPeerConnection& connection);
    bool admitVersion1(const std::string& deviceID, bool known);
    void stopNow();
    void publish();
    bool isConnected(const Platform::UUID& id) const;
    // Peers whose last status is `Case`.
    template <class Case>
    std::int64_t countOf() const;
    // Whether peer `id` connected from the address of `source`.
    bool isFrom(const Platform::UUID& id, const Platform::NWEndpoint& source) const;
    // Closes a connection that is not trusted and forgets it at once, making room.
    void evict(const Platform::UUID& id);
    void forgetPeer(const Platform::UUID& id);
    void sendToConnected(const ControlMessage& message);
    template <class F>
    void onQueue(F block);

    const std::string deviceID_;
    const std::string deviceName_;
    const std::string appVersion_;
    const std::shared_ptr<PairingTrustStore> trustStore_;
    const bool advertise_;
    const std::int64_t maxPeers_;
    const MonitorPeerConnection::Timing timing_;
    struct Version1Budget {
        double tokens = version1OffersPerMinute;
        std::optional<Platform::DispatchTime> at;
    };
    Version1Budget version1New_;                                        // on queue_
    std::map<std::string, Version1Budget, std::less<>> version1Known_;  // on queue_
    const std::shared_ptr<Platform::Network> network_;
    const std::shared_ptr<Platform::DispatchQueue> queue_;

    mutable std::mutex lock_;
    Snapshot snapshot_;    // guarded by lock_
    AudioKeys audioKeys_;  // guarded by lock_
    PeerHosts peerHosts_;  // guarded by lock_

    // On `queue_`.
    ListenerState listener_;
    std::shared_ptr<Platform::NWListener> nwListener_;
    std::optional<std::string> advertisedName_;
    std::map<Platform::UUID, std::shared_ptr<MonitorPeerConnection>> peers_;
    std::map<Platform::UUID, MonitorPeerConnection::Info> peerInfo_;
    std::vector<Platform::UUID> order_;
    std::map<Platform::UUID, Platform::DispatchTime> acceptedAt_;
    std::optional<ControlMessage::StreamInfo> streamInfo_;
    std::optional<ControlMessage::SongInfo> songInfo_;
    std::optional<ControlMessage::Overview> overview_;
    std::map<std::int64_t, ControlMessage::Overview> trackOverviews_;
    bool running_ = false;
    std::shared_ptr<Platform::DispatchWorkItem> restartItem_;
    ChangeHandler onChange_;
    MessageHandler onMessage_;
};

}  // namespace Monitor
