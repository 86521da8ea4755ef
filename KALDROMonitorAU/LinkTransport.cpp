// Transport publishing from the tap, every 50 ms, and the song relay of each heartbeat.
#include "KALDROMonitorAU/MonitorLinkController.h"

namespace KALDROMonitorAU {

namespace Registry = Monitor::MonitorRegistry;
using Platform::seconds;

// Called on queue_ by the block that activate() adds. If the link is activated again before its
// delayed stop, the timer is still there and is kept, so just the tap and the counters change and
// ticks are not doubled.
void MonitorLinkController::setUpTransport(std::shared_ptr<Monitor::TransportTap> tap) {
    if (tap) (void)tap->drain();  // events from before this activation are stale
    tap_ = std::move(tap);
    // With no earlier position to compare against, the first snapshot from the new tap counts as
    // movement.
    lastSnapshotStream_.reset();
    idleTicks_ = 0;
    if (transportTimer_) return;
    transportTimer_ = std::make_unique<Platform::DispatchTimer>(
        queue_, seconds(transportInterval), seconds(transportInterval), seconds(transportLeeway),
        [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->transportTick();
        });
}

std::optional<Monitor::ControlMessage> MonitorLinkController::transportMessage(
    const Monitor::TransportEvent& event, std::uint64_t base, bool playing) const {
    // An event from before the sender's origin has no place in its stream, and the unsigned
    // subtraction below would wrap. With base 48000, event 48512 becomes position 512, while 47000
    // gives no message.
    if (event.stream < base) return std::nullopt;
    Monitor::Transport transport;
    transport.streamPosition = event.stream - base;
    transport.songSample = event.song;
    transport.isPlaying = playing;
    // A tempo or time signature part that is not positive is left as Transport initialises it.
    if (event.tempo > 0) transport.tempo = event.tempo;
    if (event.numerator > 0) transport.timeSignatureNumerator = event.numerator;
    if (event.denominator > 0) transport.timeSignatureDenominator = event.denominator;
    transport.isCycling = event.isCycling;
    return Monitor::ControlMessage{transport};
}

void MonitorLinkController::transportTick() {
    if (!running_ || !tap_) return;
    ++transportTicks_;
    // Without a sender there is no stream origin, so nothing is broadcast.
    const auto sender = currentSender();
    const std::uint64_t base = sender ? sender->baseFrame() : 0;
    // Drained even without a sender, so old events do not pile up and go out once there is one.
    for (const auto& event : tap_->drain()) {
        if (!sender) continue;
        if (auto message = transportMessage(event, base, event.isPlaying)) {
            host_->broadcast(std::move(*message));
        }
    }
    // With 50 ms ticks, the latest snapshot is examined every 100 ms. An unchanged stream position
    // is taken to mean that nothing was rendered in between.
    if (transportTicks_ % 2 == 0) {
        if (const auto latest = tap_->latest()) {
            if (!lastSnapshotStream_ || *lastSnapshotStream_ != latest->stream) {
                idleTicks_ = 0;
                lastRenderAt_ = wallNow();
            } else {
                ++idleTicks_;
            }
            if (idleTicks_ == 0 &&
                (lastCycling_ != latest->isCycling || lastRecording_ != latest->isRecording)) {
                // Stored before the write because entry() reads these two fields; the change then
                // reaches the registry without waiting for a heartbeat.
                lastCycling_ = latest->isCycling;
                lastRecording_ = latest->isRecording;
                if (running_ && port_ != 0) {
                    if (const auto directory = collaborators_.registryDirectory()) {
                        writeEntryNow(*directory, wallNow());
                    }
                }
            }
            lastSnapshotStream_ = latest->stream;
            if (sender) {
                std::optional<Monitor::ControlMessage> message;
                // Up to two unmoved snapshots still carry the reported play state. At counts 3,
                // 13, 23 and so on the transport is sent as stopped, and the counts between send
                // nothing.
                if (idleTicks_ < 3) {
                    message = transportMessage(*latest, base, latest->isPlaying);
                } else if (idleTicks_ % 10 == 3) {
                    message = transportMessage(*latest, base, false);
                }
                if (message) host_->broadcast(std::move(*message));
            }
        }
    }
    pollCommandResults();
}

void MonitorLinkController::relaySong(const std::filesystem::path& directory, double now) {
    const auto song = Registry::readSong(directory, now);
    host_->setSongInfo(song);
    host_->setOverview(Registry::readOverview(directory));
    if (!song) return;
    const auto modified = Registry::trackOverviewsModified(directory);
    // Track overviews are read again if either their modification mark or the project changes,
    // since the read below depends on the project name too.
    if (modified == trackOverviewsModified_ && song->projectName == trackOverviewsProject_) return;
    trackOverviewsModified_ = modified;
    trackOverviewsProject_ = song->projectName;
    host_->setTrackOverviews(Registry::readTrackOverviews(directory, song->projectName));
}

}  // namespace KALDROMonitorAU
