// Phones' transport commands relayed through the registry's mailboxes to the companion
// application, and its results (or their absence) relayed back.
#include "KALDROMonitorAU/MonitorLinkController.h"

#include <algorithm>

namespace KALDROMonitorAU {

namespace Registry = Monitor::MonitorRegistry;
using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;

double MonitorLinkController::timeoutFor(Action action) {
    switch (action) {
        case Action::overview:
            return 900;
        case Action::loop:
            return 20;
        case Action::clearSolo:
            return 30;
        default:
            return 6;
    }
}

namespace {

// The actions whose result changes the song phones see (cycle or solo states).
bool refreshesSong(Action action) {
    return action == Action::loop || action == Action::loopOn || action == Action::loopOff ||
           action == Action::solo || action == Action::clearSolo;
}

}  // namespace

void MonitorLinkController::reply(const Platform::UUID& peer, const Platform::UUID& id,
                                  Outcome outcome) {
    host_->send(Monitor::ControlMessage{Monitor::TransportResult{id, outcome}}, peer);
}

void MonitorLinkController::handleTransportCommand(const Platform::UUID& peer,
                                                   const Monitor::TransportCommand& command) {
    if (!command.isValid()) return;  // the phone's own time-out answers it
    // The link stopped while the command was on its way: nothing would ever answer it.
    if (!running_) {
        reply(peer, command.id, Outcome::appNotResponding);
        return;
    }
    // Each pending command is a flushed file and up to 900 s of waiting: a phone past its
    // share is answered at once, as when the mailbox cannot be written.
    const auto pending =
        std::count_if(pendingCommands_.begin(), pendingCommands_.end(), [&](const auto& entry) {
            return entry.second.peer == peer && !(entry.first == command.id);
        });
    if (pending >= maxPendingCommandsPerPeer) {
        reply(peer, command.id, Outcome::appNotResponding);
        return;
    }
    const auto directory = collaborators_.registryDirectory();
    const double now = wallNow();
    if (!directory || !Registry::writeCommand(command, *directory, now)) {
        reply(peer, command.id, Outcome::appNotResponding);
        return;
    }
    pendingCommands_.insert_or_assign(
        command.id,
        PendingCommand{peer, monotonicNow(), timeoutFor(command.action), command.action});
    if (!Registry::readAdvertiser(*directory, now)) requestAppLaunch();
}

void MonitorLinkController::pollCommandResults() {
    if (pendingCommands_.empty()) return;
    const auto directory = collaborators_.registryDirectory();
    if (!directory) return;
    const double now = monotonicNow();
    for (auto it = pendingCommands_.begin(); it != pendingCommands_.end();) {
        const auto& [id, pending] = *it;
        const auto result = Registry::takeResult(id, *directory);
        if (!result) {
            if (now - pending.at > pending.timeout) {
                reply(pending.peer, id, Outcome::appNotResponding);
                it = pendingCommands_.erase(it);
            } else {
                ++it;
            }
            continue;
        }
        // Phones see the changed cycle or solo state before the result that caused it.
        if (refreshesSong(pending.action))
            host_->setSongInfo(Registry::readSong(*directory, wallNow()));
        host_->send(Monitor::ControlMessage{*result}, pending.peer);
        it = pendingCommands_.erase(it);
    }
}

void MonitorLinkController::answerPendingCommands() {
    for (const auto& [id, pending] : pendingCommands_) {
        reply(pending.peer, id, Outcome::appNotResponding);
    }
    pendingCommands_.clear();
}

}  // namespace KALDROMonitorAU
