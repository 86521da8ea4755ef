#include "Monitor/control/ControlRecords.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Monitor {

namespace {

constexpr std::array<std::string_view, 9> actionNames = {
    "play", "stop", "seek", "overview", "loop", "loopOn", "loopOff", "solo", "clearSolo"};

constexpr std::array<std::string_view, 15> outcomeNames = {
    "done",        "notTrusted",    "logicNotRunning",  "noProjectOpen",
    "lcdNotFound", "timeNotShown",  "notApplied",       "appNotResponding",
    "cycleOn",     "bounceFailed",  "locatorsNotShown", "trackNotFound",
    "typing",      "logicNotFront", "inspectorHidden"};

template <class Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<std::string_view, N>& names, std::string_view text) {
    const auto found = std::find(names.begin(), names.end(), text);
    if (found == names.end()) return std::nullopt;
    return static_cast<Enum>(found - names.begin());
}

bool isSongTime(const std::optional<double>& seconds) {
    return seconds && std::isfinite(*seconds) && *seconds >= 0 && *seconds < 86400;
}

}  // namespace

std::string_view rawValue(TransportCommand::Action action) {
    return actionNames[static_cast<std::size_t>(action)];
}
std::optional<TransportCommand::Action> actionFromRawValue(std::string_view text) {
    return fromName<TransportCommand::Action>(actionNames, text);
}
std::string_view rawValue(TransportResult::Outcome outcome) {
    return outcomeNames[static_cast<std::size_t>(outcome)];
}
std::optional<TransportResult::Outcome> outcomeFromRawValue(std::string_view text) {
    return fromName<TransportResult::Outcome>(outcomeNames, text);
}

bool TransportCommand::isValid() const {
    switch (action) {
        case Action::seek:
            return isSongTime(seconds);
        case Action::loop:
            return isSongTime(seconds) && isSongTime(endSeconds) && *endSeconds > *seconds;
        case Action::solo:
            return track && *track >= 1 && *track <= 9999 && on.has_value();
        case Action::play:
        case Action::stop:
        case Action::overview:
        case Action::loopOn:
        case Action::loopOff:
        case Action::clearSolo:
            return true;
    }
    return false;
}

std::optional<double> SongInfo::estimatedEndSeconds(double tempo, std::int64_t numerator,
                                                    std::int64_t denominator) const {
    if (!endBar) return std::nullopt;
    if (!(*endBar > 0 && tempo > 0 && numerator > 0 && denominator > 0)) return std::nullopt;
    const double quarterPerBeat = 4.0 / static_cast<double>(denominator);
    const double beatsBefore =
        static_cast<double>(numerator) * static_cast<double>(*endBar - 1) * quarterPerBeat;
    const double extra = endBeat ? (std::max(*endBeat, 1.0) - 1.0) * quarterPerBeat : 0.0;
    const double seconds = (beatsBefore + extra) * 60 / tempo;
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

}  // namespace Monitor
