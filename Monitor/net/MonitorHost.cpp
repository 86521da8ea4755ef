#include "Monitor/net/MonitorHost.h"

#include <algorithm>

#include "KaldroBuildSettings.h"
#include "Monitor/net/MonitorService.h"
#include "Platform/crypto/X25519.h"
#include "Platform/foundation/Precondition.h"

namespace Monitor {

using Platform::NWListener;
using Platform::UUID;
using Status = MonitorPeerConnection::Status;

// MARK: snapshot

std::int64_t MonitorHost::Snapshot::connectedCount() const {
    return std::count_if(peers.begin(), peers.end(),
                         [](const Peer& peer) { return peer.info.status.is<Status::Connected>(); });
}

std::optional<MonitorHost::PendingConfirmation> MonitorHost::Snapshot::pendingConfirmation() const {
    for (const auto& peer : peers) {
        if (const auto* awaiting = peer.info.status.as<Status::AwaitingConfirmation>()) {
            return PendingConfirmation{peer, awaiting->code};
        }
    }
    return std::nullopt;
}

// MARK: public operations

MonitorHost::MonitorHost(std::string deviceID, std::string deviceName, std::string appVersion,
                         std::shared_ptr<PairingTrustStore> trustStore, bool advertise,
                         std::int64_t maxPeers, MonitorPeerConnection::Timing timing,
                         Environment environment)
    : deviceID_(std::move(deviceID)),
      deviceName_(std::move(deviceName)),
      appVersion_(std::move(appVersion)),
      trustStore_(std::move(trustStore)),
      advertise_(advertise),
      maxPeers_(maxPeers),
      timing_(timing),
      network_(std::move(environment.network)),
      queue_(
          environment.runtime->makeQueue((environment.identifierPrefix.empty()
                                              ? std::string(Kaldro::BuildSettings::identifierPrefix)
                                              : environment.identifierPrefix) +
                                         ".kaldro.monitor.host")) {
    Platform::precondition(trustStore_ != nullptr && network_ != nullptr,
                           "the host needs a trust store and a network");
}

MonitorHost::~MonitorHost() {
    if (nwListener_) nwListener_->cancel();
}

template <class F>
void MonitorHost::onQueue(F block) {
    queue_->async([weak = weak_from_this(), block = std::move(block)]() mutable {
        if (auto self = weak.lock()) block(*self);
    });
}

void MonitorHost::setHandlers(ChangeHandler onChange, MessageHandler onMessage) {
    onQueue([onChange = std::move(onChange),
             onMessage = std::move(onMessage)](MonitorHost& host) mutable {
        host.onChange_ = std::move(onChange);
        host.onMessage_ = std::move(onMessage);
    });
}

MonitorHost::Snapshot MonitorHost::snapshot() const {
    std::lock_guard guard(lock_);
    return snapshot_;
}

MonitorHost::AudioKeys MonitorHost::audioKeys() const {
    std::lock_guard guard(lock_);
    return audioKeys_;
}

MonitorHost::PeerHosts MonitorHost::peerHosts() const {
    std::lock_guard guard(lock_);
    return peerHosts_;
}

void MonitorHost::start() {
    onQueue([](MonitorHost& host) {
        if (host.running_) return;
        host.running_ = true;
        host.startListener();
    });
}

void MonitorHost::stop() {
    // Held strongly: a host released right after `stop` still says "bye" to its peers.
    queue_->async([self = shared_from_this()] { self->stopNow(); });
}

void MonitorHost::confirm(const UUID& peerID, bool accepted) {
    onQueue([peerID, accepted](MonitorHost& host) {
        const auto found = host.peers_.find(peerID);
        if (found != host.peers_.end()) found->second->confirm(accepted);
    });
}

void MonitorHost::disconnect(const UUID& peerID) {
    onQueue([peerID](MonitorHost& host) {
        const auto found = host.peers_.find(peerID);
        if (found != host.peers_.end()) found->second->cancel();
    });
}

void MonitorHost::forget(const std::string& peerDeviceID) {
    trustStore_->remove(peerDeviceID);
}

void MonitorHost::setStreamInfo(std::optional<ControlMessage::StreamInfo> streamInfo) {
    onQueue([streamInfo = std::move(streamInfo)](MonitorHost& host) {
        if (host.streamInfo_ == streamInfo) return;
        host.streamInfo_ = streamInfo;
        if (streamInfo) host.sendToConnected({*streamInfo});
    });
}

void MonitorHost::setSongInfo(std::optional<ControlMessage::SongInfo> songInfo) {
    onQueue([songInfo = std::move(songInfo)](MonitorHost& host) {
        if (host.songInfo_ == songInfo) return;
        host.songInfo_ = songInfo;
        if (songInfo) host.sendToConnected({*songInfo});
    });
}

void MonitorHost::setOverview(std::optional<ControlMessage::Overview> overview) {
    onQueue([overview = std::move(overview)](MonitorHost& host) {
        if (host.overview_ == overview) return;
        host.overview_ = overview;
        if (overview) host.sendToConnected({*overview});
    });
}

void MonitorHost::setTrackOverviews(std::vector<ControlMessage::Overview> overviews) {
    onQueue([overviews = std::move(overviews)](MonitorHost& host) {
        std::map<std::int64_t, ControlMessage::Overview> byTrack;
        for (const auto& overview : overviews) {
            if (overview.track) byTrack.insert_or_assign(*overview.track, overview);
        }
        std::vector<const ControlMessage::Overview*> changed;  // ascending track: map order
        for (const auto& [track, overview] : byTrack) {
            const auto cached = host.trackOverviews_.find(track);
            if (cached == host.trackOverviews_.end() || !(cached->second == overview)) {
                changed.push_back(&overview);
            }
        }
        for (const auto* overview : changed) host.sendToConnected({*overview});
        host.trackOverviews_ = std::move(byTrack);
    });
}

void MonitorHost::send(ControlMessage message, const UUID& peerID) {
    onQueue([message = std::move(message), peerID](MonitorHost& host) {
        const auto found = host.peers_.find(peerID);
        if (found != host.peers_.end() && host.isConnected(peerID)) found->second->send(message);
    });
}

void MonitorHost::broadcast(ControlMessage message) {
    onQueue([message = std::move(message)](MonitorHost& host) { host.sendToConnected(message); });
}

// MARK: listener

void MonitorHost::startListener() {
    if (!running_) return;
    auto made = network_->makeListener(MonitorService::tcpParameters(), 0);
    if (!made) {
        listener_ = {ListenerState::Failed{made.error().localizedDescription()}};
        publish();
        scheduleRestart();
        return;
    }
    auto listener = std::move(*made);
    if (advertise_) {
        listener->setService(NWListener::Service{
            std::nullopt, std::string(MonitorService::bonjourType), std::nullopt,
            MonitorService::txtRecordData(
                {{std::string(MonitorService::TXTKey::deviceID), deviceID_},
                 {std::string(MonitorService::TXTKey::name), deviceName_},
                 {std::string(MonitorService::TXTKey::protocolVersion),
                  std::to_string(Hello::currentProtocolVersion)},
                 {std::string(MonitorService::TXTKey::securityVersion),
                  std::to_string(currentSecurityVersion)}})});
        listener->setServiceRegistrationUpdateHandler(
            [weak = weak_from_this()](const NWListener::RegistrationChange& change) {
                if (auto self = weak.lock()) self->handleRegistration(change);
            });
    }
    const NWListener* identity = listener.get();
    listener->setStateUpdateHandler(
        [weak = weak_from_this(), identity](const NWListener::State& state) {
            if (auto self = weak.lock()) self->handleListenerState(identity, state);
        });
    listener->setNewConnectionHandler(
        [weak = weak_from_this()](std::shared_ptr<Platform::NWConnection> connection) {
            if (auto self = weak.lock()) {
                self->accept(std::move(connection));
            } else {
                connection->cancel();
            }
        });
    nwListener_ = listener;
    listener_ = {ListenerState::Starting{}};
    publish();
    listener->start(queue_);
}

void MonitorHost::handleRegistration(const NWListener::RegistrationChange& change) {
    if (change.kind != NWListener::RegistrationChange::Kind::add) return;
    const auto* service = change.endpoint.asService();
    if (service == nullptr) return;
    advertisedName_ = service->name;
    if (const auto* listening = listener_.as<ListenerState::Listening>()) {
        listener_ = {ListenerState::Listening{listening->port, advertisedName_}};
        publish();
    }
}

void MonitorHost::handleListenerState(const NWListener* listener, const NWListener::State& state) {
    if (nwListener_ == nullptr || nwListener_.get() != listener) return;
    using Case = NWListener::State::Case;
    const auto error = state.error.value_or(Platform::NWError::other("unknown network error"));
    const bool denied = error.domain == Platform::NWError::Domain::dns &&
                        error.code == MonitorService::dnsPolicyDenied;
    switch (state.kind) {
        case Case::waiting:
            listener_ =
                denied
                    ? ListenerState{ListenerState::LocalNetworkDenied{}}
                    : ListenerState{ListenerState::Waiting{Platform::describeNetworkError(error)}};
            publish();
            break;
        case Case::failed:
            listener_ =
                denied
                    ? ListenerState{ListenerState::LocalNetworkDenied{}}
                    : ListenerState{ListenerState::Failed{Platform::describeNetworkError(error)}};
            nwListener_->cancel();
            nwListener_.reset();
            scheduleRestart();
            publish();
            break;
        case Case::ready:
            listener_ = {ListenerState::Listening{
                nwListener_->port().value_or(0),
                advertise_ ? advertisedName_ : std::optional<std::string>()}};
            publish();
            break;
        case Case::setup:
        case Case::cancelled:
            break;
    }
}

void MonitorHost::scheduleRestart() {
    if (!running_) return;
    if (restartItem_) restartItem_->cancel();
    restartItem_ =
        queue_->asyncAfter(Platform::seconds(listenerRestartDelay), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startListener();
        });
}

// MARK: peers

void MonitorHost::accept(std::shared_ptr<Platform::NWConnection> connection) {
    if (!running_ || countOf<Status::Connected>() >= maxPeers_) {
        connection->cancel();
        return;
    }
    // Untrusted connections have slots of their own, so that however many a stranger opens,
    // paired phones still get in: one per address (the newer replaces the older, as a phone
    // that reconnects would, once the older has had `addressGrace` to pair, so that devices
    // behind one address can resume side by side), and when all are taken the oldest that is
    // not awaiting the user's answer makes room.
    const auto& source = connection->endpoint();
    const auto now = queue_->now();
    std::vector<UUID> untrusted;
    for (const auto& id : order_) {
        if (!isConnected(id)) untrusted.push_back(id);
    }
    for (const auto& id : untrusted) {
        if (isFrom(id, source) && Platform::inSeconds(now - acceptedAt_.at(id)) >= addressGrace)
            evict(id);
    }
    std::erase_if(untrusted, [&](const UUID& id) { return !peers_.contains(id); });
    if (static_cast<std::int64_t>(untrusted.size()) >= maxUntrusted) {
        const auto oldest = std::find_if(untrusted.begin(), untrusted.end(), [&](const UUID& id) {
            return !peerInfo_.at(id).status.is<Status::AwaitingConfirmation>();
        });
        evict(oldest != untrusted.end() ? *oldest : untrusted.front());
    }
    PairingHandshake handshake(deviceID_, deviceName_, "mac",
                               Platform::X25519PrivateKey::generate());
    auto peer = std::make_shared<MonitorPeerConnection>(
        std::move(connection), MonitorPeerConnection::Role::host, std::move(handshake), trustStore_,
        queue_, timing_,
        [weak = weak_from_this()](MonitorPeerConnection& from,
                                  const MonitorPeerConnection::Event& event) {
            if (auto self = weak.lock()) self->handlePeerEvent(from, event);
        },
        PairingCoordinator::Options{
            false, [weak = weak_from_this()](const std::string& deviceID, bool known) {
                const auto self = weak.lock();
                return self && self->admitVersion1(deviceID, known);
            }});
    const auto id = peer->id();
    peers_[id] = peer;
    acceptedAt_[id] = now;
    peerInfo_[id] = MonitorPeerConnection::Info{};
    order_.push_back(id);
    publish();
    peer->start();
}

void MonitorHost::evict(const UUID& id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    const auto peer = found->second;
    forgetPeer(id);
    peer->cancel();
    // Kept until its cancel has run, so it still says "bye".
    queue_->async([peer] {});
}

void MonitorHost::forgetPeer(const UUID& id) {
    peers_.erase(id);
    peerInfo_.erase(id);
    acceptedAt_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    std::lock_guard guard(lock_);
    audioKeys_.erase(id);
    peerHosts_.erase(id);
}

bool MonitorHost::isFrom(const UUID& id, const Platform::NWEndpoint& source) const {
    const auto* host = peers_.at(id)->endpoint().asHostPort();
    const auto* address = source.asHostPort();
    return host && address && host->host == address->host;
}

template <class Case>
std::int64_t MonitorHost::countOf() const {
    return std::count_if(peerInfo_.begin(), peerInfo_.end(),
                         [](const auto& entry) { return entry.second.status.template is<Case>(); });
}

void MonitorHost::handlePeerEvent(MonitorPeerConnection& connection,
                                  const MonitorPeerConnection::Event& event) {
    const auto id = connection.id();
    if (const auto* message = std::get_if<MonitorPeerConnection::Event::Message>(&event.value)) {
        // Only from a peer the host took in: one turned away for want of a slot is not.
        if (onMessage_ && isConnected(id)) onMessage_(id, message->message);
        return;
    }
    const auto& info = std::get<MonitorPeerConnection::Event::Changed>(event.value).info;
    const auto stored = peerInfo_.find(id);
    if (stored == peerInfo_.end()) return;  // evicted: its close is not news
    if (info.status.is<Status::Closed>()) {
        // The connection stays alive until this event returns: its caller holds it.
        forgetPeer(id);
    } else {
        const bool wasConnected = stored->second.status.is<Status::Connected>();
        const bool wasAwaiting = stored->second.status.is<Status::AwaitingConfirmation>();
        if (info.status.is<Status::Connected>() && !wasConnected &&
            countOf<Status::Connected>() >= maxPeers_) {
            // Every trusted slot was taken while this one paired: it cannot be served.
            connection.cancel();
            return;
        }
        if (info.status.is<Status::AwaitingConfirmation>() && !wasAwaiting) {
            // One question to the user per address: a newer pairing from it replaces the older.
            std::vector<UUID> older;
            for (const auto& [other, otherInfo] : peerInfo_) {
                if (other != id && otherInfo.status.is<Status::AwaitingConfirmation>() &&
                    isFrom(other, connection.endpoint())) {
                    older.push_back(other);
                }
            }
            for (const auto& other : older) evict(other);
        }
        if (info.status.is<Status::AwaitingConfirmation>() && !wasAwaiting &&
            countOf<Status::AwaitingConfirmation>() >= maxAwaiting) {
            // The panel asks about a few pairings at a time; the phone may try again.
            connection.confirm(false);
            return;
        }
        peerInfo_[id] = info;
        if (info.status.is<Status::Connected>() && !wasConnected) welcome(connection);
    }
    publish();
}

// On `queue_` (the connections' queue too). Token buckets of `version1OffersPerMinute`, as
// many banked: one for all devices without a key, one per device with one.
bool MonitorHost::admitVersion1(const std::string& deviceID, bool known) {
    const auto now = queue_->now();
    auto& bucket = known ? version1Known_[deviceID] : version1New_;
    const double most = static_cast<double>(version1OffersPerMinute);
    if (bucket.at) {
        bucket.tokens =
            std::min(most, bucket.tokens + Platform::inSeconds(now - *bucket.at) * most / 60.0);
    }
    bucket.at = now;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

void MonitorHost::welcome(MonitorPeerConnection& connection) {
    if (const auto keys = connection.datagramKeys()) {
        std::lock_guard guard(lock_);
        audioKeys_.insert_or_assign(connection.id(), *keys);
        if (const auto* address = connection.endpoint().asHostPort())
            peerHosts_.insert_or_assign(connection.id(), address->host);
    }
    connection.send({Hello{Hello::currentProtocolVersion, deviceName_, appVersion_}});
    if (streamInfo_) connection.send({*streamInfo_});
    if (songInfo_) connection.send({*songInfo_});
    if (overview_) connection.send({*overview_});
    for (const auto& [track, overview] : trackOverviews_) connection.send({overview});
}

bool MonitorHost::isConnected(const UUID& id) const {
    const auto found = peerInfo_.find(id);
    return found != peerInfo_.end() && found->second.status.is<Status::Connected>();
}

void MonitorHost::sendToConnected(const ControlMessage& message) {
    for (const auto& [id, peer] : peers_) {
        if (isConnected(id)) peer->send(message);
    }
}

void MonitorHost::stopNow() {
    running_ = false;
    if (restartItem_) restartItem_->cancel();
    restartItem_.reset();
    if (nwListener_) nwListener_->cancel();
    nwListener_.reset();
    std::vector<std::shared_ptr<MonitorPeerConnection>> closing;
    for (const auto& [id, peer] : peers_) {
        peer->cancel();
        closing.push_back(peer);
    }
    // Kept until their cancels have run (later on this queue), so each still says "bye".
    if (!closing.empty()) queue_->async([closing = std::move(closing)] {});
    peers_.clear();
    peerInfo_.clear();
    acceptedAt_.clear();
    order_.clear();
    {
        std::lock_guard guard(lock_);
        audioKeys_.clear();
        peerHosts_.clear();
    }
    listener_ = {ListenerState::Stopped{}};
    publish();
}

void MonitorHost::publish() {
    Snapshot next{listener_, {}};
    for (const auto& id : order_) {
        const auto found = peerInfo_.find(id);
        if (found != peerInfo_.end()) next.peers.push_back({id, found->second});
    }
    bool changed;
    {
        std::lock_guard guard(lock_);
        changed = !(snapshot_ == next);
        if (changed) snapshot_ = next;
    }
    if (changed && onChange_) onChange_(next);
}

}  // namespace Monitor
