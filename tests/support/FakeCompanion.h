#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Monitor/registry/MonitorRegistry.h"

namespace TestSupport {

// Plays the companion desktop application on a registry directory, as docs/registry.md
// describes it: advertises the current instances, takes command files and answers them with
// chosen outcomes, publishes song, overview and save-prompt files, takes save answers. Time
// comes from the given clock, so tests step it.
class FakeCompanion {
  public:
    using Action = Monitor::TransportCommand::Action;
    using Outcome = Monitor::TransportResult::Outcome;

    FakeCompanion(Monitor::MonitorRegistry::Path directory, std::function<double()> now);

    // The outcome the next commands of `action` get (default: done).
    void answer(Action action, Outcome outcome) { outcomes_[action] = outcome; }
    // Leave commands of `action` unanswered, as a hung application would.
    void ignore(Action action) { ignored_[action] = true; }

    // One round of the application's loop: advertise, take and answer commands, take answers.
    void poll();

    void advertise();
    std::vector<Monitor::TransportCommand> answerCommands();
    void publishSong(const Monitor::SongInfo& song);
    void publishOverview(const Monitor::Overview& overview);
    void publishTrackOverview(const Monitor::Overview& overview);
    void publishSavePrompt(Monitor::MonitorRegistry::SavePromptState state);

    void setAppPath(std::optional<std::string> path) { appPath_ = std::move(path); }
    // Advertised entries get this state (default registered, named after the instance's Mac).
    void setEntryState(Monitor::MonitorRegistry::AdvertiserStatus::State state) {
        entryState_ = state;
    }

    // Everything taken so far.
    const std::vector<Monitor::TransportCommand>& commandsTaken() const { return commandsTaken_; }
    const std::vector<Monitor::MonitorRegistry::SaveAnswer>& answersTaken() const {
        return answersTaken_;
    }

  private:
    Monitor::MonitorRegistry::Path directory_;
    std::function<double()> now_;
    std::map<Action, Outcome> outcomes_;
    std::map<Action, bool> ignored_;
    std::optional<std::string> appPath_;
    Monitor::MonitorRegistry::AdvertiserStatus::State entryState_ =
        Monitor::MonitorRegistry::AdvertiserStatus::State::registered;
    std::vector<Monitor::TransportCommand> commandsTaken_;
    std::vector<Monitor::MonitorRegistry::SaveAnswer> answersTaken_;
};

}  // namespace TestSupport
