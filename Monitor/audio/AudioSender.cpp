#include "Monitor/audio/AudioSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "KaldroBuildSettings.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Monitor/audio/RenderCadence.h"
#include "Platform/crypto/HMACSHA256.h"
#include "Platform/foundation/Precondition.h"
#include "Platform/foundation/QualityOfService.h"
#include "Platform/foundation/ThreadName.h"

namespace Monitor {

using Platform::UUID;

namespace {

constexpr int sendBufferBytes = 524288;
constexpr std::size_t receiveBufferBytes = 2048;
// Seconds on the `now` clock between prunings in sendLoop, so a lapsed phone may stay about this
// much longer than subscriberTimeout.
constexpr double prunePeriod = 1.0;

// Where packets for one phone go and the key they carry.
struct Destination {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::shared_ptr<const DatagramCipher> audio;
};

// Keyed states per phone on the receive thread, rebuilt only when a phone's keys change.
struct KeyedPhone {
    DatagramKeys keys;
    std::shared_ptr<const DatagramCipher> subscribe;
    std::shared_ptr<const DatagramCipher> audio;
};
using MacCache = std::map<UUID, KeyedPhone>;

struct Subscriber {
    Destination destination;
    DatagramKeys keys;
    double lastSeen = 0;  // the counter it came with is kept in `counters`
};

// What one phone may still have resent: refilled at the stream's packet rate, at most one
// second's worth banked.
struct Allowance {
    // Fractional, because refills between two requests rarely come to whole packets.
    double packets = 0;
    double at = 0;
};

// Whether `from` is the numeric address `host` (IPv4-mapped IPv6 counts as its IPv4 form; an
// IPv6 scope is not compared).
bool isFromHost(const sockaddr_storage& from, const std::string& host) {
    // inet_pton does not accept a scope suffix, so everything from the percent sign on is cut.
    // Without one, find returns npos and the whole text is kept.
    const auto text = host.substr(0, host.find('%'));
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if (from.ss_family == AF_INET)
            return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr == v4.s_addr;
        if (from.ss_family != AF_INET6) return false;
        const auto& address = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
        // The socket serves both families, so IPv4 peers arrive in mapped form, with the IPv4
        // address in the last four bytes, from offset 12. Both sides are in network byte order and
        // compare directly.
        return IN6_IS_ADDR_V4MAPPED(&address) && std::memcmp(&address.s6_addr[12], &v4, 4) == 0;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && from.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
        return std::memcmp(&address, &v6, sizeof v6) == 0;
    }
    // Names are not resolved: text that is not a numeric address matches no sender.
    return false;
}

}  // namespace

// State shared by the sender, its two threads and retransmit. Each thread holds a strong reference
// while its loop runs, so a thread that outlasts stop still has a valid ring, socket and lock, and
// the last reference to go runs the destructor.
struct AudioSender::Core {
    Core(std::shared_ptr<AudioRing> ringIn, std::uint32_t stream, std::uint32_t rate,
         std::int64_t channelCount, std::int64_t frames, KeysProvider keysIn, Options options)
        : ring(std::move(ringIn)),
          streamID(stream),
          sampleRate(rate),
          channels(std::min(ring->channels(), std::max<std::int64_t>(channelCount, 1))),
          framesPerPacket(frames),
          keys(std::move(keysIn)),
          hosts(std::move(options.hosts)),
          packetRate(static_cast<double>(rate) / static_cast<double>(frames)),
          now(std::move(options.now)),
          sockets(std::move(options.sockets)),
          stopWait(options.stopWait),
          labelPrefix(options.identifierPrefix.empty() ? Kaldro::BuildSettings::identifierPrefix
                                                       : options.identifierPrefix) {}

    ~Core() {
        // Closes a socket that stop had to leave open; after a complete stop `fd` is -1 and
        // nothing is closed twice.
        if (fd >= 0) sockets.close(fd);
    }

    void sendLoop();
    void receiveLoop();
    void handleSubscribe(Platform::ByteView datagram, const sockaddr_storage& from,
                         socklen_t fromLength, MacCache& macs);
    // Sends the block at ring position `position` to every subscriber, or to `target` only.
    void sendBlock(std::uint64_t position, std::span<const float> samples, bool retransmit,
                   const UUID* target, std::vector<Destination>& destinations,
                   Platform::Bytes& datagram);
    void threadFinished();
    // Takes one retransmission from `peer`'s allowance; false (and counted) when it is spent.
    bool takeAllowance(const UUID& peer, double time);

    // Must stay declared before `channels`, whose initialiser reads the ring; members are
    // initialised in declaration order.
    const std::shared_ptr<AudioRing> ring;
    const std::uint32_t streamID;
    const std::uint32_t sampleRate;
    // Clamped to 1 up to the ring's own count, so that AudioRing::read accepts it: 0 becomes 1,
    // and 8 on a stereo ring becomes 2.
    const std::int64_t channels;
    const std::int64_t framesPerPacket;
    const KeysProvider keys;
    const HostsProvider hosts;
    // For example, 48000 Hz at 240 frames per packet gives 200. It is also the ceiling of a
    // phone's retransmission allowance.
    const double packetRate;  // packets per second of the stream
    const std::function<double()> now;
    const SocketCalls sockets;
    const std::chrono::nanoseconds stopWait;
    const std::string labelPrefix;

    std::atomic<bool> running{false};
    // Ring frame of stream position 0, a multiple of framesPerPacket. Sequence numbers are counted
    // from here.
    std::atomic<std::uint64_t> base{0};
    // Written by start before the threads run and by stop after they have finished, under
    // socketLock, which retransmit holds shared while it sends.
    int fd = -1;
    std::shared_mutex socketLock;

    // Held for bookkeeping only. The keys, hosts and now callbacks and sendto are called without
    // it, so slow or re-entrant caller code cannot stall or deadlock the other threads.
    mutable std::mutex lock;
    std::map<UUID, Subscriber> subscribers;  // guarded by lock
    Stats stats;                             // guarded by lock
    // Each current phone's highest accepted counter, kept across lapses and unsubscribes.
    std::map<UUID, std::uint64_t> counters;  // guarded by lock
    // An entry goes only when its phone's key goes, so subscribing again does not refill an
    // allowance.
    std::map<UUID, Allowance> allowances;    // guarded by lock

    std::mutex finishedLock;
    std::condition_variable finishedChanged;
    int unfinishedThreads = 0;  // guarded by finishedLock
};

AudioSender::AudioSender(std::shared_ptr<AudioRing> ring, std::uint32_t streamID,
                         std::uint32_t sampleRate, std::int64_t channels,
                         std::int64_t framesPerPacket, KeysProvider keys, Options options) {
    // At least 1, because the packet rate, the base and the sequence numbers all divide by it.
    Platform::precondition(framesPerPacket >= 1 && framesPerPacket <= AudioPacket::maxFrames,
                           "AudioSender: frames per packet must be 1...256");
    // Core's initialiser list already calls into the ring, so this check has to come before Core
    // is built.
    Platform::precondition(ring != nullptr, "AudioSender: no ring");
    core_ = std::make_shared<Core>(std::move(ring), streamID, sampleRate, channels, framesPerPacket,
                                   std::move(keys), std::move(options));
}

AudioSender::AudioSender(std::shared_ptr<AudioRing> ring, std::uint32_t streamID,
                         std::uint32_t sampleRate, std::int64_t channels,
                         std::int64_t framesPerPacket, KeysProvider keys)
    : AudioSender(std::move(ring), streamID, sampleRate, channels, framesPerPacket, std::move(keys),
                  Options{}) {}

AudioSender::~AudioSender() {
    stop();
}

namespace {

// The socket is bound to port 0, so the kernel picks the port and getsockname is the way to learn
// it. The result is in host byte order; a failure carries errno.
tl::expected<std::uint16_t, AudioSender::SenderError> boundPort(
    const AudioSender::SocketCalls& sockets, int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (sockets.getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return tl::unexpected(
            AudioSender::SenderError{AudioSender::SenderError::Case::name, errno});
    }
    return ntohs(address.sin6_port);
}

}  // namespace

tl::expected<std::uint16_t, AudioSender::SenderError> AudioSender::start() {
    Core& core = *core_;
    // While running, a further call opens no second socket and answers with the port in use.
    if (core.running.load()) return boundPort(core.sockets, core.fd);

    const int fd = core.sockets.socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(SenderError{SenderError::Case::socket, errno});
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // serve IPv4-mapped peers
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    // 100000 microseconds: an idle recvfrom returns after 0.1 s. stopWait has to be longer than
    // that for stop to count on seeing the receive thread end.
    const timeval receiveTimeout{0, 100000};  // lets the receive loop notice stop
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = 0;
    if (core.sockets.bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        core.sockets.close(fd);
        return tl::unexpected(SenderError{SenderError::Case::bind, error});
    }

    core.fd = fd;
    const auto written = core.ring->writtenFrames();
    const auto frames = static_cast<std::uint64_t>(core.framesPerPacket);
    // Rounds down to a packet boundary: 1000 written frames at 240 per packet give a base of 960,
    // so the first packet may begin with frames recorded just before the start.
    core.base.store(written / frames * frames);
    // Set before the threads exist, since a loop that found it false would end at once.
    core.running.store(true);

    const auto port = boundPort(core.sockets, fd);
    if (!port) return port;

    {
        std::lock_guard<std::mutex> hold(core.finishedLock);
        // Counted before the threads are launched, so a stop that follows immediately waits for
        // them instead of seeing zero.
        core.unfinishedThreads += 2;
    }
    // The threads hold the core weakly: the sender's owner decides its lifetime.
    const std::weak_ptr<Core> weak = core_;
    sendThread_ = std::thread([weak, label = core.labelPrefix + ".kaldro.monitor.send"] {
        Platform::setCurrentThreadName(label);
        Platform::applyToCurrentThread(Platform::QualityOfService::userInteractive);
        // From here the thread shares ownership of the core until its loop has ended. If the
        // sender is already gone, lock returns null and the thread leaves without touching
        // anything.
        if (const auto owner = weak.lock()) {
            owner->sendLoop();
            owner->threadFinished();
        }
    });
    receiveThread_ = std::thread([weak, label = core.labelPrefix + ".kaldro.monitor.subscribe"] {
        Platform::setCurrentThreadName(label);
        Platform::applyToCurrentThread(Platform::QualityOfService::userInitiated);
        if (const auto owner = weak.lock()) {
            owner->receiveLoop();
            owner->threadFinished();
        }
    });
    return port;
}

// Must follow the loop's last use of the socket: once the count reaches zero, stop is free to
// close it.
void AudioSender::Core::threadFinished() {
    std::lock_guard<std::mutex> hold(finishedLock);
    --unfinishedThreads;
    finishedChanged.notify_all();
}

void AudioSender::stop() {
    Core& core = *core_;
    // Only the call that turns the flag off goes on, so the destructor's stop after an explicit
    // one returns here.
    if (!core.running.exchange(false)) return;
    bool finished;
    {
        std::unique_lock<std::mutex> hold(core.finishedLock);
        // The predicate covers threads that ended before the wait began, as well as spurious
        // wake-ups.
        finished = core.finishedChanged.wait_for(hold, core.stopWait,
                                                 [&] { return core.unfinishedThreads == 0; });
    }
    // A thread still inside a system call after `stopWait` keeps the core, and so the socket, until
    // it leaves: closing the descriptor under it could hand its number to an unrelated file. The
    // exclusive lock waits out retransmissions in flight.
    if (finished) {
        std::unique_lock<std::shared_mutex> socket(core.socketLock);
        if (core.fd >= 0) core.sockets.close(core.fd);
        core.fd = -1;
    }
    {
        std::lock_guard<std::mutex> hold(core.lock);
        // `counters` is kept, so after a restart a subscribe from before the stop is still refused
        // as stale.
        core.subscribers.clear();
    }
    // Destroying a std::thread that is still joinable ends the process, so each one is either
    // joined or detached here.
    for (auto* thread : {&sendThread_, &receiveThread_}) {
        if (!thread->joinable()) continue;
        if (finished) {
            thread->join();  // only its exit is left
        } else {
            // The detached thread goes on using the core through its own strong reference.
            thread->detach();
        }
    }
}

void AudioSender::Core::sendLoop() {
    const auto frames = static_cast<std::uint64_t>(framesPerPacket);
    std::vector<float> scratch(static_cast<std::size_t>(framesPerPacket * channels));
    std::vector<Destination> destinations;
    Platform::Bytes datagram;
    datagram.reserve(AudioPacket::headerSize + 4 * scratch.size() + AudioPacket::macSize);
    const auto window = static_cast<std::uint64_t>(ring->readableWindow());
    const auto start = base.load();
    std::uint64_t next = start;
    double lastPrune = now();
    // Real time, whatever clock the subscriptions run on: the sleeps are real.
    RenderCadence cadence(ring->writtenFrames(), sampleRate, RenderCadence::Clock::now());

    while (running.load(std::memory_order_relaxed)) {
        const auto written = ring->writtenFrames();
        cadence.saw(written, RenderCadence::Clock::now());
        if (written > next && (window == 0 || written - next > window)) {
            next = start + (written - window / 2 - start) / frames * frames;
            std::lock_guard<std::mutex> hold(lock);
            ++stats.skips;
        }
        bool sent = false;
        while (next + frames <= written && running.load(std::memory_order_relaxed)) {
            if (ring->read(next, framesPerPacket, channels, scratch.data())) {
                sendBlock(next, scratch, false, nullptr, destinations, datagram);
                sent = true;
            } else {
                std::lock_guard<std::mutex> hold(lock);
                ++stats.skips;
            }
            next += frames;
        }
        const double time = now();
        if (time - lastPrune > prunePeriod) {
            lastPrune = time;
            // A phone whose control connection has closed has no key any more: it stops
            // hearing audio now, not when its subscription would lapse. One call a second.
            const auto current = keys ? keys() : Keys{};
            std::lock_guard<std::mutex> hold(lock);
            std::erase_if(subscribers, [&](const auto& entry) {
                return time - entry.second.lastSeen > subscriberTimeout ||
                       !current.contains(entry.first);
            });
            // A peer id never comes back once its key has gone: nothing it signed can pass now.
            const auto gone = [&](const auto& entry) { return !current.contains(entry.first); };
            std::erase_if(counters, gone);
            std::erase_if(allowances, gone);
        }
        // Asleep until the render thread should have published the next packet's frames.
        if (!sent)
            std::this_thread::sleep_for(cadence.wait(next + frames, RenderCadence::Clock::now()));
    }
}

void AudioSender::Core::sendBlock(std::uint64_t position, std::span<const float> samples,
                                  bool retransmit, const UUID* target,
                                  std::vector<Destination>& destinations,
                                  Platform::Bytes& datagram) {
    const auto start = base.load();
    Platform::precondition(position >= start && channels <= 255, "AudioSender: bad block");
    AudioPacket::Header header;
    header.flags = retransmit ? AudioPacket::Flags::retransmit : AudioPacket::Flags{};
    if (position == start) header.flags = header.flags | AudioPacket::Flags::streamStart;
    header.channels = static_cast<std::uint8_t>(channels);
    header.sampleRate = sampleRate;
    header.streamID = streamID;
    header.samplePosition = position - start;
    header.sequence = static_cast<std::uint32_t>(header.samplePosition /
                                                 static_cast<std::uint64_t>(framesPerPacket));

    destinations.clear();
    {
        std::lock_guard<std::mutex> hold(lock);
        if (target != nullptr) {
            if (const auto found = subscribers.find(*target); found != subscribers.end()) {
                destinations.push_back(found->second.destination);
            }
        } else {
            for (const auto& [peer, subscriber] : subscribers) {
                destinations.push_back(subscriber.destination);
            }
        }
    }
    // Past 2³² packets (66 days at 96 kHz) the sequence would name a nonce a sealed packet
    // already had: such a stream goes on only to phones of the first version.
    const bool sequenceWrapped =
        header.samplePosition / static_cast<std::uint64_t>(framesPerPacket) > 0xFFFFFFFFu;
    for (const auto& destination : destinations) {
        if (sequenceWrapped && destination.audio->aead() != nullptr) continue;
        if (!AudioPacket::encode(header, samples, *destination.audio, datagram)) continue;
        const auto result = sockets.sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                           reinterpret_cast<const sockaddr*>(&destination.address),
                                           destination.length);
        std::lock_guard<std::mutex> hold(lock);
        if (result < 0) {
            ++stats.sendFailures;
        } else if (retransmit) {
            ++stats.retransmitsSent;
        } else {
            ++stats.packetsSent;
        }
    }
}

void AudioSender::Core::receiveLoop() {
    std::vector<std::uint8_t> buffer(receiveBufferBytes);
    MacCache macs;
    while (running.load(std::memory_order_relaxed)) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const auto received = sockets.recvfrom(fd, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A timeout or error returns -1 and ends up here too, which brings the loop back to its
        // check of `running`.
        if (received != static_cast<ssize_t>(AudioSubscribe::size)) continue;
        const Platform::ByteView datagram(buffer.data(), AudioSubscribe::size);
        // Sorts out other datagrams before the keys are fetched and a MAC is tried for each phone.
        if (!AudioSubscribe::looksLikeSubscribe(datagram)) continue;
        handleSubscribe(datagram, from, fromLength, macs);
    }
}

void AudioSender::Core::handleSubscribe(Platform::ByteView datagram, const sockaddr_storage& from,
                                        socklen_t fromLength, MacCache& macs) {
    const auto current = keys ? keys() : Keys{};
    std::erase_if(macs, [&](const auto& entry) { return !current.contains(entry.first); });
    for (const auto& [peer, phoneKeys] : current) {
        auto cached = macs.find(peer);
        if (cached == macs.end() || !(cached->second.keys == phoneKeys)) {
            macs.insert_or_assign(
                peer,
                KeyedPhone{
                    phoneKeys,
                    std::make_shared<const DatagramCipher>(DatagramCipher::subscribe(phoneKeys)),
                    std::make_shared<const DatagramCipher>(DatagramCipher::audio(phoneKeys))});
            cached = macs.find(peer);
        }
        // A datagram names its version; only a phone of that version can have sent it.
        if (datagram[4] != (phoneKeys.securityVersion >= 2 ? AudioSubscribe::sealedVersion
                                                           : AudioSubscribe::version))
            continue;
        const auto message = AudioSubscribe::decode(datagram, *cached->second.subscribe);
        if (!message || message->streamID != streamID) continue;

        if (hosts) {  // asked only once a key has vouched for the datagram
            const auto knownHosts = hosts();
            const auto host = knownHosts.find(peer);
            if (host == knownHosts.end() || !isFromHost(from, host->second)) {
                std::lock_guard<std::mutex> hold(lock);
                ++stats.rejectedSubscriptions;
                return;
            }
        }
        const double time = now();  // outside the lock: the clock is someone else's code
        std::lock_guard<std::mutex> hold(lock);
        const auto existing = subscribers.find(peer);
        const auto known = counters.find(peer);
        const bool stale = known != counters.end() && known->second >= message->counter;
        if (message->kind == AudioSubscribe::Kind::subscribe) {
            if (stale) {
                ++stats.rejectedSubscriptions;
                return;
            }
            counters.insert_or_assign(peer, message->counter);
            Destination destination;
            destination.address = from;
            destination.length = fromLength;
            destination.audio = cached->second.audio;
            subscribers.insert_or_assign(peer, Subscriber{std::move(destination), phoneKeys, time});
        } else if (!stale) {
            counters.insert_or_assign(peer, message->counter);
            if (existing != subscribers.end()) subscribers.erase(existing);
        }
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    ++stats.rejectedSubscriptions;
}

void AudioSender::retransmit(const UUID& peerID, std::uint32_t streamID,
                             std::span<const std::uint32_t> sequences) {
    Core& core = *core_;
    // Holds the socket open against a concurrent stop for the length of this request.
    std::shared_lock<std::shared_mutex> socket(core.socketLock);
    // Tested with the shared lock held. stop clears `running` before it asks for the exclusive
    // lock, so if it is still true here, the socket stays open until this call returns.
    if (!core.running.load() || streamID != core.streamID) return;
    const auto frames = static_cast<std::uint64_t>(core.framesPerPacket);
    std::vector<float> samples(static_cast<std::size_t>(core.framesPerPacket * core.channels));
    std::vector<Destination> destinations;
    Platform::Bytes datagram;
    // Sequences beyond the limit are ignored.
    const auto count = std::min<std::size_t>(sequences.size(), maxRetransmitsPerRequest);
    const auto start = core.base.load();
    const double time = core.now();
    for (std::size_t i = 0; i < count; ++i) {
        // A sequence listed again in the same request is sent once.
        if (std::find(sequences.begin(), sequences.begin() + static_cast<std::ptrdiff_t>(i),
                      sequences[i]) != sequences.begin() + static_cast<std::ptrdiff_t>(i)) {
            continue;
        }
        // Widened before multiplying: sequence 20000000 at 240 frames is 4800000000, more than 32
        // bits hold.
        const auto position = start + std::uint64_t{sequences[i]} * frames;
        if (!core.ring->read(position, core.framesPerPacket, core.channels, samples.data())) {
            continue;
        }
        // Charged only after the block has been read, so one that has left the ring costs nothing.
        // `time` is fixed for the request, so once the allowance is spent the remaining readable
        // blocks are counted as dropped.
        if (!core.takeAllowance(peerID, time)) continue;
        core.sendBlock(position, samples, true, &peerID, destinations, datagram);
    }
}

bool AudioSender::Core::takeAllowance(const UUID& peer, double time) {
    std::lock_guard<std::mutex> hold(lock);
    // A phone's first request starts with a full second's worth.
    auto [entry, added] = allowances.try_emplace(peer, Allowance{packetRate, time});
    auto& allowance = entry->second;
    if (!added && time > allowance.at) {
        // At 200 packets per second an empty allowance holds 2 after 0.01 s, and 200, not 1000,
        // after 5 s.
        allowance.packets =
            std::min(packetRate, allowance.packets + (time - allowance.at) * packetRate);
    }
    // Never moves back, so a request carrying a slightly older time cannot have the same interval
    // credited twice.
    allowance.at = std::max(allowance.at, time);
    if (allowance.packets < 1.0) {
        ++stats.retransmitsDropped;
        return false;
    }
    allowance.packets -= 1.0;
    return true;
}

// Monotonic, so changes to the wall clock do not disturb timeouts or refills. The origin is
// arbitrary and only differences mean anything.
double AudioSender::steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AudioSender::Stats AudioSender::snapshot() const {
    std::lock_guard<std::mutex> hold(core_->lock);
    Stats copy = core_->stats;
    // Filled in from the table at this moment, whereas the other counts are running totals that
    // stop and start do not reset.
    copy.subscribers = static_cast<std::int64_t>(core_->subscribers.size());
    return copy;
}

// 0 before the first start; stop leaves it unchanged and the next start sets it anew.
std::uint64_t AudioSender::baseFrame() const {
    return core_->base.load();
}
std::uint32_t AudioSender::streamID() const {
    return core_->streamID;
}
std::uint32_t AudioSender::sampleRate() const {
    return core_->sampleRate;
}
// The clamped count, which can differ from the one passed to the constructor.
std::int64_t AudioSender::channels() const {
    return core_->channels;
}
std::int64_t AudioSender::framesPerPacket() const {
    return core_->framesPerPacket;
}

}  // namespace Monitor
