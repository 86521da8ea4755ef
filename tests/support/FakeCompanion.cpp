/*
 * Plays the companion's side of the registry through files in one directory, taking the time for
 * stamps and reads from the injected clock. A poll writes the advertiser status, then takes
 * commands and writes their results, then takes save answers and adds them to the record. Tests
 * may also call advertise or answerCommands alone to run part of a round, and the publish methods
 * write outside of it.
 */
#include "FakeCompanion.h"

namespace TestSupport {

namespace Registry = Monitor::MonitorRegistry;

FakeCompanion::FakeCompanion(Registry::Path directory, std::function<double()> now)
    : directory_(std::move(directory)), now_(std::move(now)) {}

void FakeCompanion::poll() {
    advertise();
    answerCommands();
    const auto answers = Registry::takeSaveAnswers(directory_, now_());
    answersTaken_.insert(answersTaken_.end(), answers.begin(), answers.end());
}

void FakeCompanion::advertise() {
    Registry::AdvertiserStatus status;
    status.updatedAt = now_();
    status.appPath = appPath_;
    for (const auto& instance : Registry::readInstances(directory_, now_())) {
        Registry::AdvertiserStatus::Entry entry;
        entry.state = entryState_;
        // Only a registered entry carries a name and only a failed one an error code; in another
        // state both keep their defaults.
        if (entryState_ == Registry::AdvertiserStatus::State::registered)
            entry.name = instance.deviceName;
        if (entryState_ == Registry::AdvertiserStatus::State::failed) entry.errorCode = -65548;
        status.entries.emplace(instance.instanceID, entry);
    }
    (void)Registry::writeAdvertiser(status, directory_);
}

std::vector<Monitor::TransportCommand> FakeCompanion::answerCommands() {
    const auto commands = Registry::takeCommands(directory_, now_());
    for (const auto& command : commands) {
        // Recorded before the ignore check, so an ignored command still shows in commandsTaken and
        // in the returned list, only without a result.
        commandsTaken_.push_back(command);
        if (ignored_[command.action]) continue;
        const auto chosen = outcomes_.find(command.action);
        (void)Registry::writeResult(
            {command.id, chosen != outcomes_.end() ? chosen->second : Outcome::done}, directory_);
    }
    return commands;
}

void FakeCompanion::publishSong(const Monitor::SongInfo& song) {
    (void)Registry::writeSong(song, directory_, now_());
}

void FakeCompanion::publishOverview(const Monitor::Overview& overview) {
    (void)Registry::writeOverview(overview, directory_);
}

void FakeCompanion::publishTrackOverview(const Monitor::Overview& overview) {
    (void)Registry::writeTrackOverview(overview, directory_);
}

void FakeCompanion::publishSavePrompt(Registry::SavePromptState state) {
    state.updatedAt = now_();
    (void)Registry::writeSavePrompt(state, directory_);
}

}  // namespace TestSupport
