/*
 * Drives a link through a random sequence of faults in its phones, companion, registry, clocks and
 * queue, and checks its promises as time goes by. `run` activates the link, takes the steps and
 * shuts it down; time moves in `pass`, which renders audio, advances the simulated runtime and
 * calls `afterTime`, where the phones act and the checks are made. The first violation is kept and
 * ends the run. Choices come from a generator seeded by the caller. The audio senders run on
 * threads of their own, so they read time from an atomic copy and share what they saw of
 * subscribes under a lock.
 */
#include "LinkFaultSchedule.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "FakeCompanion.h"
#include "KALDROMonitorAU/MonitorLinkController.h"
#include "LinkWorld.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioRing.h"
#include "Monitor/audio/AudioRingWriter.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Monitor/audio/TransportTap.h"
#include "Monitor/audio/TransportTapWriter.h"
#include "Monitor/net/MonitorService.h"
#include "PhoneClient.h"
#include "SenderAir.h"
#include "TransportCommands.h"

namespace KALDROMonitorAU {

namespace {

using Action = Monitor::TransportCommand::Action;
using Kind = Monitor::ControlMessage::Kind;
using Link = MonitorLinkController;

constexpr double rate = 48000;
// As many identities as the host has room for in `connect`. The host may still hold a connection
// its phone has given up, so it can be full while a slot is free.
constexpr int slots = 4;
constexpr double tick = Link::transportInterval;
constexpr double silenceLimit = 8;  // the host's, for phones that went quiet

// Every sample says which frame and channel it is: exact in a float, never 0, and unique over
// the 8 388 606 frames (175 s) a run can render at most.
constexpr std::uint64_t codeModulus = 16777213;
// Frame 100 gives 201 on the left and 202 on the right, so left samples are odd and right ones
// even. `checkSamples` reverses this: (201 - 1) / 2 is frame 100 again.
float coded(std::uint64_t frame, int channel) {
    return static_cast<float>((frame * 2 + static_cast<std::uint64_t>(channel)) % codeModulus + 1);
}

const char* nameOf(Action action) {
    switch (action) {
        case Action::play:
            return "play";
        case Action::stop:
            return "stop";
        case Action::seek:
            return "seek";
        case Action::loop:
            return "loop";
        case Action::loopOn:
            return "loopOn";
        case Action::loopOff:
            return "loopOff";
        case Action::solo:
            return "solo";
        case Action::clearSolo:
            return "clearSolo";
        default:
            return "other";
    }
}

// On each of a sender's threads: its first clock reading (a send thread's starts its prune
// period) and the last reading that a prune must have followed; the phone whose subscribe it is
// about to stamp with its next reading; a stamp it has read but may not have stored yet.
thread_local std::optional<double> clockStarted;
// The far past stands for "no prune is certain yet": a datagram stamped with it can never look too
// late in `checkAudio`.
thread_local double clockRead = -1e18;
thread_local std::optional<std::uint16_t> stamping;
thread_local std::optional<std::pair<std::uint16_t, double>> storing;

}  // namespace

// Everything one run needs: the link under test, what surrounds it and what is expected of it.
// Expectations on the link are mostly kept in `late` time, while things the phones do by
// themselves, such as ending a stall or subscribing again, go by `mono`.
struct LinkFaultSchedule::World {
    struct Command {
        Platform::UUID id;
        Action action{};
        double deadline = 0;  // in `late` time
    };

    // One connection of one phone, from connecting until the schedule lets it go.
    struct Incarnation {
        int slot = 0;
        // The phone's end of the connection; `peer()` gives the host's end. Faults act on one end
        // or on both.
        std::shared_ptr<Platform::SimulatedConnection> socket;
        std::unique_ptr<TestSupport::PhoneClient> phone;
        // Unique to this incarnation, so the port a datagram went to tells which connection it was
        // meant for, even after the slot has been taken again.
        std::uint16_t audioPort = 0;
        // Copied once from the phone client when the session has one, and used to seal subscribes
        // and to open the audio sent to this phone.
        std::optional<Platform::SymmetricKey> key;
        bool current = true;  // the slot's latest; false once the schedule let go of it
        // Monotonic seconds less the lateness so far (see `late`).
        std::optional<double> trustedBy;  // must be trusted by then
        // A different count later means the unit was deactivated in between, even if it is active
        // again, and then the connection is no longer owed trust.
        std::optional<std::uint64_t> deactivationsAtConnect;
        std::optional<double> halfOpenSince;  // both ways held, never resumed
        std::optional<double> stalledUntil;
        // Remember which end was stalled, so that only that end is resumed: the first goes with
        // `socket`, the second with its peer.
        bool hostSideStalled = false, phoneSideStalled = false;
        double lastSubscribe = -1e9;
        std::uint32_t subscribedStream = 0;
        std::uint64_t counter = 0;
        std::vector<Command> commands;
    };

    // A phone's lasting identity. Its id and pairing key outlive its connections, so each new one
    // should resume the old pairing. `current` does not own; it points into `incarnations`, whose
    // elements stay in place when the vector grows because they are held by pointer.
    struct Slot {
        std::string deviceID;
        std::shared_ptr<Monitor::InMemoryPairingTrustStore> store;
        Incarnation* current = nullptr;
    };

    World(std::uint64_t seedIn, TestSupport::TinyFileSystem& fileSystemIn)
        : seed(seedIn), random(seedIn), fileSystem(fileSystemIn) {
        base.registry = fileSystem.root() / ("seed-" + std::to_string(seed)) / "Monitor";
        auto collaborators = base.collaborators();
        // A receive thread has stored its last subscribe by the time it receives again.
        air.setHooks({[clock = monoMirror, seen = subscribeSeen] {
                          // Clears a mark that no clock reading has used, so that a later,
                          // unrelated reading is not taken for the stamp of an old subscribe.
                          stamping.reset();
                          if (const auto stored = std::exchange(storing, std::nullopt))
                              seen->stored(stored->first, stored->second, clock->load());
                      },
                      [](std::uint16_t from) { stamping = from; }, [] { return clockRead; }});
        collaborators.senderOptions.sockets = air.calls();
        collaborators.senderOptions.now = [clock = monoMirror, seen = subscribeSeen] {
            // One reading serves one of three purposes. Right after a subscribe it is that
            // subscribe's stamp; otherwise a thread's first reading is its start, and a reading
            // more than 1.001 s after the start is one by which a prune must have run. For a
            // thread started at 10.0, a reading at 10.5 changes nothing and one at 11.5 becomes
            // `clockRead`.
            const double now = clock->load();
            if (const auto from = std::exchange(stamping, std::nullopt)) {
                storing = std::pair(*from, now);
                seen->renewing(*from);
            } else if (!clockStarted) {
                clockStarted = now;
            } else if (now - *clockStarted > 1.001) {
                clockRead = now;
            }
            return now;
        };
        collaborators.senderOptions.stopWait = std::chrono::seconds(5);
        link = Link::make(std::move(collaborators));
        mirrorClock();
        for (int i = 0; i < slots; ++i) {
            Slot slot;
            slot.deviceID = "phone-" + std::to_string(i);
            // The same key goes into the host's store under the phone's id and into the phone's
            // store under the host's, so these phones are paired beforehand and nobody has to
            // confirm a code.
            const auto key = Platform::SymmetricKey::random();
            (void)base.trustStore->save(key, slot.deviceID);
            slot.store = std::make_shared<Monitor::InMemoryPairingTrustStore>();
            (void)slot.store->save(key, "mac-TEST");
            phones.push_back(std::move(slot));
        }
    }

    ~World() {
        // The phones go first, then the link is shut down and its queue drained before the last
        // reference is dropped; a second drain runs what that release has queued. The file system
        // gets its space back before the run's folder is removed.
        for (auto& each : incarnations) each->phone.reset();
        if (link) link->shutdown();
        base.runtime->runUntilIdle();
        link.reset();
        base.runtime->runUntilIdle();
        fileSystem.free();
        std::error_code ignored;
        std::filesystem::remove_all(base.registry.parent_path(), ignored);
    }

    // MARK: clocks

    double mono() const {
        return Platform::inSeconds(base.runtime->now() - Platform::DispatchTime{});
    }
    // Monotonic time less what the link's stalled queue has cost so far: deadlines kept in it
    // move on by the stalls that came after them.
    double late() const { return mono() - lateness; }
    double wall() const { return base.runtime->wallNow(); }
    // The sender's threads read the runtime's time through this.
    void mirrorClock() { monoMirror->store(mono()); }

    const std::string& deviceOf(const Incarnation& phone) const {
        return phones[static_cast<std::size_t>(phone.slot)].deviceID;
    }

    // Times in the log are `mono` seconds, the same scale as in a violation, so the two can be
    // read side by side.
    void note(const std::string& what) {
        std::ostringstream line;
        line.setf(std::ios::fixed);
        line.precision(3);
        line << "t=" << mono() << " " << what << "\n";
        log += line.str();
    }
    void violate(const std::string& what) {
        // Later violations are often consequences of the first, so they are dropped. Setting this
        // also ends the loops in `pass` and `run`.
        if (!violation) violation = "t=" + std::to_string(mono()) + " " + what;
    }

    // MARK: time passing

    // In cycles no longer than the ring's slack, as the render callback captures them: a
    // longer cycle lets a reader at the window's edge copy frames the writer is overwriting.
    void render(std::int64_t frames) {
        while (frames > 0) {
            const auto cycle = std::min(frames, Monitor::AudioRing::maximumCycleFrames);
            renderCycle(cycle);
            frames -= cycle;
        }
    }

    void renderCycle(std::int64_t frames) {
        std::vector<float> left(static_cast<std::size_t>(frames));
        std::vector<float> right(left.size());
        // `begin` gives the ring position of the cycle's first frame, and the samples are coded
        // from it, so what is written says where it lies.
        const auto at = ringWriter.begin();
        for (std::int64_t i = 0; i < frames; ++i) {
            left[static_cast<std::size_t>(i)] = coded(at + static_cast<std::uint64_t>(i), 0);
            right[static_cast<std::size_t>(i)] = coded(at + static_cast<std::uint64_t>(i), 1);
        }
        ringWriter.copyStereo(left.data(), right.data(), 1, frames, at);
        // Published after the copy, so that readers are not shown frames that have yet to be
        // written.
        ringWriter.publish(at + static_cast<std::uint64_t>(frames));
        tapWriter.record(at, songSample, playing, false, false, frames, 120, 4, 4);
        // The song stands still while stopped, but the ring goes on filling, as it would with a
        // host that renders without playing.
        if (playing) songSample += frames;
        framesRendered += static_cast<std::uint64_t>(frames);
    }

    void pass(double seconds) {
        // More than a second is covered in blocks of 0.1 s and the last second in blocks of 0.01
        // s: `pass(3.0)` takes about 20 long blocks and 100 short ones. The 1e-9 keeps a rounding
        // remainder from becoming one more block.
        double left = seconds;
        while (left > 1e-9 && !violation) {
            const double block = left > 1.0 ? std::min(left, 0.1) : std::min(left, 0.01);
            // 6 000 000 frames are 125 s of audio. Stopping there keeps the codes below the point
            // where they would repeat; time itself goes on without rendering.
            if (activated && rendering && framesRendered < 6'000'000)
                render(static_cast<std::int64_t>(std::lround(block * rate)));
            base.runtime->advance(block);
            left -= block;
            afterTime();
        }
    }

    // What the phones and the companion do by themselves as time passes, then the checks that
    // fall due.
    void afterTime() {
        // Comes first, so the sender threads see the new time before anything below delivers a
        // subscribe to them.
        mirrorClock();
        if (companionUp && mono() >= nextCompanionPoll) {
            companion.poll();
            nextCompanionPoll = mono() + 0.5;
        }
        for (auto& each : incarnations) {
            auto& phone = *each;
            // Ends a stall that is over. A half-open connection has no `stalledUntil`, so it is
            // never resumed here.
            if (phone.stalledUntil && mono() >= *phone.stalledUntil) {
                phone.stalledUntil.reset();
                if (phone.hostSideStalled) phone.socket->resume();
                if (const auto peer = phone.socket->peer(); peer && phone.phoneSideStalled)
                    peer->resume();
                phone.hostSideStalled = phone.phoneSideStalled = false;
            }
            if (!phone.phone) continue;
            if (!phone.key) phone.key = phone.phone->sessionKey();
            subscribe(phone);
        }
        // Lets the link and the phones handle what the resumed connections and the companion's
        // poll have set off, so the checks see a settled state.
        base.runtime->runUntilIdle();
        checkCommands();
        checkHalfOpen();
        checkTrust();
        checkStoppedEntry();
        checkAudio();
    }

    // The phone's audio side: subscribe to the announced stream, again every 2 s.
    void subscribe(Incarnation& phone) {
        // A stalled or half-open phone sends nothing on its audio side either, so its subscription
        // may lapse while the sender still runs.
        if (!phone.key || phone.halfOpenSince || phone.stalledUntil) return;
        if (!phone.phone->status().is<Monitor::PeerStatus::Connected>()) return;
        const auto info = phone.phone->streamInfo();
        if (!info || info->udpPort == 0) return;
        // A newly announced stream is subscribed to at once, the same one every 2 s, which is well
        // within the 5 s after which a subscription lapses.
        if (info->streamID == phone.subscribedStream && mono() - phone.lastSubscribe < 2) return;
        // Recorded from the phone's announcement, so `checkAudio` can compare the stream in a
        // packet with what its sender's port was announced for.
        streams[info->udpPort] = info->streamID;
        const auto datagram = Monitor::AudioSubscribe{Monitor::AudioSubscribe::Kind::subscribe,
                                                      info->streamID, ++phone.counter}
                                  .encoded(*phone.key);
        air.deliver(info->udpPort, phone.audioPort, {datagram.begin(), datagram.end()});
        phone.subscribedStream = info->streamID;
        phone.lastSubscribe = mono();
    }

    // MARK: invariants

    // No phone hears audio sealed for another, and every sample is the frame its packet says:
    // nothing read outside the ring's window reaches anyone.
    void checkAudio() {
        auto sent = air.takeSent();
        // Plants the fault asked for by `crossOneDatagram`: the first datagram is readdressed to
        // another phone that has a key. The flag stays set until there is such a phone, so the
        // fault is not lost when it comes too early.
        if (crossNext && sent.size() >= 1) {
            for (auto& each : incarnations) {
                if (each->key && each->audioPort != sent.front().toPort) {
                    sent.front().toPort = each->audioPort;
                    crossNext = false;
                    break;
                }
            }
        }
        for (const auto& datagram : sent) {
            // Connections the schedule has let go of are searched too, since audio may go on to
            // them until their subscription lapses.
            Incarnation* to = nullptr;
            for (auto& each : incarnations) {
                if (each->audioPort == datagram.toPort) to = each.get();
            }
            if (!to || !to->key) {
                violate("audio sent to port " + std::to_string(datagram.toPort) +
                        ", where no trusted phone subscribed");
                return;
            }
            // A packet opens only under the key it was sealed with. If the receiver's key fails,
            // the others are tried, to tell audio meant for another phone from a datagram that
            // nobody can open.
            auto packet = Monitor::AudioPacket::decode(datagram.datagram, *to->key);
            if (!packet) {
                for (auto& other : incarnations) {
                    if (other.get() != to && other->key &&
                        Monitor::AudioPacket::decode(datagram.datagram, *other->key)) {
                        violate(deviceOf(*to) + " heard audio sealed for " + deviceOf(*other));
                        return;
                    }
                }
                violate("a datagram to " + deviceOf(*to) + " does not authenticate under its key");
                return;
            }
            // A send thread that reads its clock a second past a lapse (5 s after the renewal,
            // and not before the renewal was stored) has pruned the subscription by then.
            if (const auto seen = subscribeSeen->settled(datagram.toPort);
                seen && datagram.stamp > seen->lapsesBy + 1.001) {
                // For a subscribe stamped at 10.0 and stored promptly, the lapse is at 15.0, and a
                // datagram from a thread whose last counted reading is past 16.001 is a violation.
                violate(deviceOf(*to) + " still hears audio " +
                        std::to_string(datagram.stamp - seen->renewedAt) +
                        " s after its subscription was last renewed");
                return;
            }
            const auto stream = streams.find(datagram.fromPort);
            if (stream == streams.end() || stream->second != packet->streamID) {
                violate("a packet of stream " + std::to_string(packet->streamID) +
                        " from a sender that announced another");
                return;
            }
            checkSamples(*packet, datagram.fromPort);
            ++packetsChecked;
        }
    }

    void checkSamples(const Monitor::AudioPacket& packet, std::uint16_t sender) {
        const auto frames = packet.samples.size() / 2;
        if (packet.channels != 2 || frames != static_cast<std::size_t>(Link::framesPerPacket)) {
            violate("a packet of " + std::to_string(packet.samples.size()) + " samples");
            return;
        }
        const float first = packet.samples[0];
        // Written as `!(first >= 1)` so that a NaN is caught as well, before the conversion to an
        // integer. An odd remainder means the packet starts with a right-hand sample.
        if (!(first >= 1) || static_cast<std::uint64_t>(first - 1) % 2 != 0) {
            violate("a packet whose first sample is no frame of the ring (" +
                    std::to_string(first) + ")");
            return;
        }
        const auto frame = (static_cast<std::uint64_t>(first) - 1) / 2;
        // The sender's first packet fixes the ring frame of its position 0, and later ones must
        // agree. If position 256 carries frame 1256, the origin is 1000, and position 512 must
        // carry frame 1512. Should the subtraction wrap, the unsigned addition below undoes it.
        const auto [origin, fresh] = origins.try_emplace(sender, frame - packet.samplePosition);
        if (!fresh && origin->second + packet.samplePosition != frame) {
            violate("packet " + std::to_string(packet.sequence) + " carries ring frame " +
                    std::to_string(frame) + ", not " +
                    std::to_string(origin->second + packet.samplePosition));
            return;
        }
        for (std::size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < 2; ++c) {
                // Compared exactly, as the codes are whole numbers a float can hold. A frame
                // overwritten during the copy shows up as a code from another position.
                if (packet.samples[f * 2 + static_cast<std::size_t>(c)] != coded(frame + f, c)) {
                    violate("packet " + std::to_string(packet.sequence) + " frame " +
                            std::to_string(f) + " holds another frame's sample (a torn read)");
                    return;
                }
            }
        }
    }

    bool hasResult(const Incarnation& phone, const Platform::UUID& id) const {
        // With `swallowResults` set, answers that did arrive are treated as absent, so a sound
        // link must be reported as failing.
        if (swallowResults) return false;
        for (const auto& message : phone.phone->messagesOf(Kind::transportResult)) {
            if (std::get<Monitor::TransportResult>(message.payload).id == id) return true;
        }
        return false;
    }

    // Every command of a phone still connected is answered by its time-out and one tick.
    void checkCommands() {
        for (auto& each : incarnations) {
            auto& phone = *each;
            if (!phone.phone) continue;
            for (auto it = phone.commands.begin(); it != phone.commands.end();) {
                if (late() <= it->deadline) {
                    ++it;
                    continue;
                }
                // Only a phone that is still connected is owed an answer; for others the deadline
                // passes without complaint. Either way the command is counted and removed, so it
                // is judged once.
                if (phone.phone->status().is<Monitor::PeerStatus::Connected>() &&
                    !hasResult(phone, it->id)) {
                    violate(deviceOf(phone) + "'s " + nameOf(it->action) +
                            " was not answered within its time-out");
                    return;
                }
                ++commandsChecked;
                it = phone.commands.erase(it);
            }
        }
    }

    // A phone that went silent both ways is dropped by the host once its silence limit passed.
    void checkHalfOpen() {
        for (auto& each : incarnations) {
            if (!each->halfOpenSince) continue;
            // The 1.5 s are slack on top of the 8 s limit, so the host is held to letting go 9.5 s
            // after the connection fell silent.
            if (late() <= *each->halfOpenSince + silenceLimit + 1.5) continue;
            const auto hostEnd = each->socket->peer();
            if (hostEnd && !hostEnd->isCancelled()) {
                violate(deviceOf(*each) + "'s half-open connection is still held by the host");
                return;
            }
        }
    }

    // A phone that connects while the host has room resumes within a second.
    void checkTrust() {
        for (auto& each : incarnations) {
            if (!each->trustedBy) continue;
            // Deactivation voids the expectation, and comparing the counts catches a unit that was
            // deactivated and activated again in the meantime.
            if (!activated || each->deactivationsAtConnect != deactivations) {
                each->trustedBy.reset();
                continue;
            }
            if (late() < *each->trustedBy) continue;
            // Cleared before the result is looked at, so each connection is judged once, at the
            // first check after its deadline.
            each->trustedBy.reset();
            if (!each->phone->isTrusted()) {
                violate(deviceOf(*each) + " could not connect again");
                return;
            }
        }
    }

    // The link has stopped (20 s after deactivation, or on shutdown): its entry is gone.
    void checkStoppedEntry() {
        // Half a second of slack for the stop to run. `stoppedAt` is empty while the unit is
        // active, since an active link keeps its entry.
        if (!stoppedAt || late() < *stoppedAt + 0.5) return;
        const auto entry = base.registry / "instances" / (link->instanceID() + ".json");
        std::error_code error;
        if (std::filesystem::exists(entry, error)) violate("the stopped link's entry stays");
    }

    // MARK: steps

    template <class T>
    T pick(std::initializer_list<T> choices) {
        // Both bounds are inclusive, hence the - 1. The list must not be empty, or the upper bound
        // would wrap.
        std::uniform_int_distribution<std::size_t> index(0, choices.size() - 1);
        return *(choices.begin() + index(random));
    }
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    }
    // Picks among the phones the schedule still holds on to. Their connection may be stalled, or
    // already closed by the host, so callers check for that where it matters. Returns null if
    // there is none.
    Incarnation* anyConnected() {
        std::vector<Incarnation*> found;
        for (auto& slot : phones) {
            if (slot.current && slot.current->phone && !slot.current->halfOpenSince)
                found.push_back(slot.current);
        }
        if (found.empty()) return nullptr;
        return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(random)];
    }
    std::uint16_t listeningPort() const {
        const auto snapshot = link->host()->snapshot();
        const auto* listening =
            snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
        return listening ? listening->port : 0;
    }

    void connect() {
        std::vector<int> free;
        for (int i = 0; i < slots; ++i) {
            if (!phones[static_cast<std::size_t>(i)].current) free.push_back(i);
        }
        const auto port = listeningPort();
        // Without a free slot or a listening host the step only lets 10 ms go by, so a series of
        // such steps still makes progress.
        if (free.empty() || port == 0) return pass(0.01);
        const int slot =
            free[std::uniform_int_distribution<std::size_t>(0, free.size() - 1)(random)];
        auto& phone = phones[static_cast<std::size_t>(slot)];
        // Read before the new connection is made, so it does not count itself. A phone that finds
        // the host full is connected all the same, but nothing is expected of its trust.
        const bool room = link->host()->snapshot().peers.size() < 4;
        auto made = std::make_unique<Incarnation>();
        made->slot = slot;
        made->socket = base.network->connection(port);
        made->audioPort = nextAudioPort++;
        made->phone = std::make_unique<TestSupport::PhoneClient>(made->socket, phoneQueue,
                                                                 phone.deviceID, phone.store);
        if (room && activated) {
            made->trustedBy = late() + 1;
            made->deactivationsAtConnect = deactivations;
        }
        // The pointer is taken before ownership moves into the vector; the object stays where it
        // is.
        phone.current = made.get();
        incarnations.push_back(std::move(made));
        note("connect " + phone.deviceID + (room ? "" : " (host full)"));
        base.runtime->runUntilIdle();
    }

    // The phone lets go of its connection: it closes, or is reset, or its path is lost.
    void letGo(Incarnation& phone, const char* how) {
        note(std::string(how) + " " + deviceOf(phone));
        spoil(phone);
        // Frees the slot at once, so the same phone may come back while the host still holds its
        // old connection.
        phones[static_cast<std::size_t>(phone.slot)].current = nullptr;
        phone.current = false;
    }
    // What was on its way may never arrive: nothing more is expected of what it sent so far.
    void spoil(Incarnation& phone) {
        phone.commands.clear();
        phone.trustedBy.reset();
    }

    void fault() {
        auto* phone = anyConnected();
        // With no phone to disturb, the step brings one in instead.
        if (!phone) return connect();
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
            case 0:
                letGo(*phone, "leave");
                phone->phone->cancel();
                break;
            case 1:
                letGo(*phone, "reset");
                phone->socket->reset();
                break;
            case 2: {
                if (phone->stalledUntil) break;
                // Up to 12 s, so some stalls outlast the host's silence limit of 8 s and others do
                // not. As either may happen, `spoil` first withdraws what was expected of the
                // phone.
                const double duration = uniform(0.1, 12);
                spoil(*phone);
                phone->hostSideStalled = pick({true, false});
                // At least one end is stalled: if the first draw spares the phone's own socket,
                // the peer is stalled without a second draw.
                phone->phoneSideStalled = !phone->hostSideStalled || pick({true, false});
                if (phone->hostSideStalled) phone->socket->stall();
                if (const auto peer = phone->socket->peer(); peer && phone->phoneSideStalled)
                    peer->stall();
                phone->stalledUntil = mono() + duration;
                note("stall " + deviceOf(*phone) + " for " + std::to_string(duration) + " s");
                break;
            }
            case 3:
                // A stalled phone is left alone, because the end of its stall would resume a
                // connection that has to stay silent.
                if (phone->stalledUntil) break;
                letGo(*phone, "half-open");
                phone->socket->stall();
                if (const auto peer = phone->socket->peer()) peer->stall();
                phone->halfOpenSince = late();
                break;
            case 4:
                note("drop the path of " + deviceOf(*phone));
                // Unlike the other faults, this one withdraws no expectation: commands already
                // sent are still owed an answer as long as the phone stays connected.
                phone->socket->dropPath();
                if (const auto peer = phone->socket->peer()) peer->dropPath();
                break;
            default:
                letGo(*phone, "lose");
                phone->socket->fail(Platform::NWError::posix(ECONNABORTED));
                break;
        }
        base.runtime->runUntilIdle();
    }

    void command() {
        auto* phone = anyConnected();
        if (!phone || phone->stalledUntil ||
            !phone->phone->status().is<Monitor::PeerStatus::Connected>())
            return pass(0.01);
        // `overview` is not among the choices; its time-out of 900 s is far longer than the waits
        // of this schedule.
        const auto action = pick({Action::play, Action::stop, Action::seek, Action::loopOn,
                                  Action::loopOff, Action::solo, Action::loop, Action::clearSolo});
        const auto made = TestSupport::validCommand(action);
        note(deviceOf(*phone) + " sends " + nameOf(action));
        // The link may take its time-out plus one tick to answer, and the 0.011 s cover the 0.01 s
        // block in which the check is made. It is recorded in `late` time, so stalls of the link's
        // queue extend it.
        phone->commands.push_back(
            {made.id, action, late() + Link::timeoutFor(action) + tick + 0.011});
        phone->phone->command(made);
        base.runtime->runUntilIdle();
    }

    void companionStep() {
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0:
                if (!companionUp) break;
                note("the companion crashes");
                // A crash means that `poll` is no longer called. Commands already in the registry
                // stay there until a new companion polls or they time out.
                companionUp = false;
                break;
            case 1:
                if (companionUp) break;
                note("the companion starts again");
                // The new companion ignores nothing, so a restart also ends a hang, and it polls
                // at the next check instead of half a second later.
                companion = TestSupport::FakeCompanion(base.registry, [this] { return wall(); });
                companionUp = true;
                nextCompanionPoll = mono();
                break;
            default: {
                const auto action = pick({Action::play, Action::loop, Action::solo});
                note(std::string("the companion hangs on ") + nameOf(action));
                // The companion keeps polling and answers other actions, so a command it ignores
                // has to be ended by the link's time-out.
                companion.ignore(action);
                break;
            }
        }
        pass(0.01);
    }

    void registryStep() {
        if (!registryFull) {
            note("the registry's file system fills up");
            // Fills the space if there is some and frees it otherwise. A fill that fails is
            // reported as a violation, because the run would otherwise claim to have tested a full
            // disk.
            registryFull = fileSystem.fill();
            if (!registryFull) violate("the tiny file system could not be filled");
        } else {
            note("the registry's file system has room again");
            fileSystem.free();
            registryFull = false;
        }
        pass(0.01);
    }

    void unitStep() {
        if (activated) {
            if (pick({true, false})) {
                note(rendering ? "rendering stops" : "rendering starts");
                rendering = !rendering;
                // Whether the song plays is drawn anew when rendering starts, so rendering with a
                // stopped song occurs too.
                if (rendering) playing = pick({true, false});
            } else {
                note("the unit is deactivated");
                link->deactivate();
                activated = false;
                ++deactivations;
                // The link stops only after a delay. Activating again before then clears this, so
                // its entry is not expected to go.
                stoppedAt = late() + Link::stopDelay;
            }
        } else {
            note("the unit is activated");
            // The same ring and tap are handed over each time, so the frames go on from where they
            // were, while a new sender gets its own entry in `origins`.
            link->activate(2, ring, tap, rate);
            activated = true;
            stoppedAt.reset();
        }
        base.runtime->runUntilIdle();
        pass(0.01);
    }

    void clockStep() {
        const double step = pick({-3600.0, -30.0, -1.5, 2.5, 45.0, 7200.0});
        note("the wall clock steps " + std::to_string(step) + " s");
        // Only wall time moves; `mono` and the deadlines built on it stay, so a time-out that
        // followed the wall clock would show as a violation.
        base.runtime->stepWallClock(step);
        pass(0.01);
    }

    void queueStall() {
        const double duration = uniform(0.1, 3);
        note("the link's queue stalls " + std::to_string(duration) + " s");
        const auto runtime = base.runtime;
        // The time passes inside a task on the link's queue, so nothing else can run there
        // meanwhile. Adding it to `lateness` moves the deadlines along: with one at 106 and a
        // stall of 2 s at 100, `late` is still 100 when `mono` reads 102, and the deadline falls
        // at 108.
        link->queue()->async([runtime, duration] { runtime->elapse(Platform::seconds(duration)); });
        lateness += duration;
        pass(0.01);
    }

    void step() {
        // Out of 100 rolls, 34 go to waiting, 10 to connecting, 14 to faults, 14 to commands, 6 to
        // the companion, 4 to the registry, 8 to the unit and 5 each to the wall clock and the
        // link's queue.
        const int roll = std::uniform_int_distribution<int>(0, 99)(random);
        if (roll < 30) {
            const double seconds = uniform(0.01, 0.5);
            note("wait " + std::to_string(seconds) + " s");
            pass(seconds);
        } else if (roll < 34) {
            // Long enough to cross the limits that matter: 6.2 s for a `play`, 9.5 s for a
            // half-open connection and 21 s for the deferred stop.
            const double seconds = pick({3.0, 6.2, 9.5, 21.0});
            note("wait " + std::to_string(seconds) + " s");
            pass(seconds);
        } else if (roll < 44) {
            connect();
        } else if (roll < 58) {
            fault();
        } else if (roll < 72) {
            command();
        } else if (roll < 78) {
            companionStep();
        } else if (roll < 82) {
            registryStep();
        } else if (roll < 90) {
            unitStep();
        } else if (roll < 95) {
            clockStep();
        } else {
            queueStall();
        }
    }

    void finish() {
        note("the unit goes away");
        // Noted before the shutdown, which closes the connections; afterwards it could not be told
        // who was owed an answer.
        std::vector<bool> connected;
        for (auto& each : incarnations)
            connected.push_back(each->phone->status().is<Monitor::PeerStatus::Connected>());
        link->shutdown();
        base.runtime->runUntilIdle();
        for (std::size_t i = 0; i < incarnations.size(); ++i) {
            auto& each = incarnations[i];
            // Phones that were already gone, let go of or stalled may not get the last messages,
            // so nothing is asked of them.
            if (!connected[i] || !each->current || each->stalledUntil) continue;
            for (const auto& command : each->commands) {
                if (!hasResult(*each, command.id)) {
                    violate(deviceOf(*each) + "'s " + nameOf(command.action) +
                            " was left unanswered when the unit went");
                    return;
                }
                ++commandsChecked;
            }
            each->commands.clear();
            if (!each->phone->status().is<Monitor::PeerStatus::Closed>())
                violate(deviceOf(*each) + " was not told the unit went");
        }
        // Dated a second back, because `checkStoppedEntry` allows half a second and no more time
        // will pass in this run.
        stoppedAt = late() - 1;
        checkStoppedEntry();
        checkAudio();
    }

    std::uint64_t seed;
    std::mt19937_64 random;
    TestSupport::TinyFileSystem& fileSystem;
    TestSupport::LinkWorld base;
    TestSupport::SenderAir air;
    // Shared with the clock and the hooks given to the sender, so it lives as long as any of them
    // may still be called.
    std::shared_ptr<std::atomic<double>> monoMirror = std::make_shared<std::atomic<double>>(0);
    // Phone's audio port → the latest of its subscribes any sender stored: the sender's clock
    // when it took it, and by when every sender's subscription from there lapses on that clock.
    struct SubscribeSeen {
        struct Renewal {
            double renewedAt = -1e18, lapsesBy = -1e18;
            int inFlight = 0;  // read from the clock, not yet known to be stored
        };
        // Called when a subscribe has been stamped but may not be stored yet. Until `stored` takes
        // it back, `settled` gives no verdict on that port.
        void renewing(std::uint16_t port) {
            std::lock_guard hold(lock);
            ++seen[port].inFlight;
        }
        void stored(std::uint16_t port, double at, double storedBy) {
            std::lock_guard hold(lock);
            auto& renewal = seen[port];
            --renewal.inFlight;
            // The maxima keep the latest values when several sender threads report in another
            // order than they read the clock. `storedBy` counts as well, since a subscription
            // cannot be pruned before it was stored.
            renewal.renewedAt = std::max(renewal.renewedAt, at);
            renewal.lapsesBy = std::max(
                {renewal.lapsesBy, at + Monitor::AudioSender::subscriberTimeout, storedBy});
        }
        // Nothing while a renewal is in flight: it may already be serving the phone.
        std::optional<Renewal> settled(std::uint16_t port) {
            std::lock_guard hold(lock);
            const auto found = seen.find(port);
            if (found == seen.end() || found->second.inFlight > 0) return std::nullopt;
            return found->second;
        }
        std::mutex lock;
        std::map<std::uint16_t, Renewal> seen;
    };
    std::shared_ptr<SubscribeSeen> subscribeSeen = std::make_shared<SubscribeSeen>();
    std::shared_ptr<Link> link;
    std::shared_ptr<Monitor::AudioRing> ring = std::make_shared<Monitor::AudioRing>(2, 65536);
    std::shared_ptr<Monitor::TransportTap> tap = std::make_shared<Monitor::TransportTap>();
    Monitor::AudioRingWriter ringWriter = ring->writer();
    Monitor::TransportTapWriter tapWriter = tap->writer();
    TestSupport::FakeCompanion companion{base.registry, [this] { return wall(); }};
    std::shared_ptr<Platform::DispatchQueue> phoneQueue = base.runtime->makeQueue("test.phones");
    std::vector<Slot> phones;
    std::vector<std::unique_ptr<Incarnation>> incarnations;
    std::map<std::uint16_t, std::uint32_t> streams;  // sender port → stream announced
    std::map<std::uint16_t, std::uint64_t> origins;  // sender port → ring frame of position 0
    // Counts up with each connection and is not given out twice, so late audio for an old
    // connection is not mistaken for a new one's.
    std::uint16_t nextAudioPort = 50000;

    bool activated = false, rendering = true, playing = true;
    bool companionUp = true, registryFull = false;
    bool crossNext = false, swallowResults = false;
    std::optional<double> stoppedAt;  // in `late` time
    std::uint64_t deactivations = 0;
    double nextCompanionPoll = 0, lateness = 0;
    std::int64_t songSample = 0;
    std::uint64_t framesRendered = 0;

    std::string log;
    std::optional<std::string> violation;
    std::uint64_t packetsChecked = 0, commandsChecked = 0;
};

LinkFaultSchedule::LinkFaultSchedule(std::uint64_t seed, TestSupport::TinyFileSystem& fileSystem)
    : world_(std::make_unique<World>(seed, fileSystem)) {}

// Defined here because destroying the `unique_ptr` needs the complete `World`, which only this
// file knows.
LinkFaultSchedule::~LinkFaultSchedule() = default;

LinkFaultSchedule::Outcome LinkFaultSchedule::run(int steps) {
    auto& world = *world_;
    world.note("the unit is activated");
    world.link->activate(2, world.ring, world.tap, rate);
    world.activated = true;
    world.pass(0.6);  // the first heartbeat writes the entry
    // Stops at the first violation, and then `finish` is skipped too, so the log ends close to the
    // cause.
    for (int i = 0; i < steps && !world.violation; ++i) world.step();
    if (!world.violation) world.finish();
    return {world.log, world.violation, world.packetsChecked, world.commandsChecked};
}

// Lets a caller confirm that `checkAudio` would notice audio sent to the wrong phone. Call it
// before `run`, which does the sending.
void LinkFaultSchedule::crossOneDatagram() {
    world_->crossNext = true;
}
// Lets a caller confirm that an unanswered command would be noticed. It stays in force for the
// rest of the run, unlike the single crossed datagram.
void LinkFaultSchedule::swallowResults() {
    world_->swallowResults = true;
}

}  // namespace KALDROMonitorAU
