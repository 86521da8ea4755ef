/*
 * Holds the values the panel draws and tells the observers which one was written. A setter stores
 * first and notifies second, so an observer that reads the model back finds the new value. Meter
 * peaks go through a decibel conversion and a limited fall before they reach the level setters;
 * the peer list, the sending state and the round-trip text are worked out on demand from the
 * stored link snapshot and standby flag.
 */
#include "KALDROMonitorAU/MonitorPanelModel.h"

#include <cmath>
#include <cstdio>

namespace KALDROMonitorAU {

MonitorPanelModel::MonitorPanelModel(std::string name) : macName(std::move(name)) {}

// The token is the map key, so observers are called in the order they were added.
int MonitorPanelModel::observe(Observer observer) {
    observers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void MonitorPanelModel::removeObserver(int token) {
    observers_.erase(token);
}

void MonitorPanelModel::notify(Field field) {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer(field);
}

void MonitorPanelModel::setLevelL(double value) {
    levelL_ = value;
    notify(Field::levelL);
}
void MonitorPanelModel::setLevelR(double value) {
    levelR_ = value;
    notify(Field::levelR);
}
void MonitorPanelModel::setSampleRate(std::optional<double> value) {
    sampleRate_ = value;
    notify(Field::sampleRate);
}
void MonitorPanelModel::setChannels(std::optional<std::int64_t> value) {
    channels_ = value;
    notify(Field::channels);
}
void MonitorPanelModel::setIsFloat32(bool value) {
    isFloat32_ = value;
    notify(Field::isFloat32);
}
void MonitorPanelModel::setLink(Snapshot value) {
    link_ = std::move(value);
    notify(Field::link);
}
void MonitorPanelModel::setAdvertising(Advertising value) {
    advertising_ = std::move(value);
    notify(Field::advertising);
}
void MonitorPanelModel::setStandby(bool value) {
    standby_ = value;
    notify(Field::standby);
}
void MonitorPanelModel::setSavePrompt(std::optional<SavePromptState> value) {
    savePrompt_ = std::move(value);
    notify(Field::savePrompt);
}

double MonitorPanelModel::decibels(float peak) {
    if (!(peak > 0)) return floorDecibels;  // silence, and NaN
    // A peak of 0.5 gives about −6.02 dB, 1 gives 0, and 2 would give 6.02 but is cut to 6.
    const double db = std::min(20.0 * std::log10(static_cast<double>(peak)), ceilingDecibels);
    return db < floorDecibels || std::isnan(db) ? floorDecibels : db;
}

double MonitorPanelModel::nextLevel(double current, float peak, double elapsed) {
    const double db = decibels(peak);
    // A wall clock stepped back gives a negative interval: the bar holds rather than rises.
    const double fallen = current - fallPerSecond * (elapsed > 0 ? elapsed : 0);
    // From −10 dB after 0.1 s the bar may fall 2.4 dB: a peak at −20 dB shows −12.4, one at −5 dB
    // shows −5 at once. The larger value wins and db is never under the floor, so the bar stops
    // there too.
    return db <= fallen ? fallen : db;
}

void MonitorPanelModel::updateLevels(float left, float right, double elapsed) {
    setLevelL(nextLevel(levelL_, left, elapsed));
    setLevelR(nextLevel(levelR_, right, elapsed));
}

std::vector<Monitor::MonitorHost::Peer> MonitorPanelModel::connectedPeers() const {
    std::vector<Monitor::MonitorHost::Peer> connected;
    for (const auto& peer : link_.peers) {
        if (peer.info.status.is<Monitor::PeerStatus::Connected>()) connected.push_back(peer);
    }
    return connected;
}

bool MonitorPanelModel::isSending() const {
    return link_.connectedCount() >= 1 && !standby_;
}

std::string MonitorPanelModel::maxRoundTripText() const {
    std::optional<double> largest;
    for (const auto& peer : connectedPeers()) {
        if (const auto& rtt = peer.info.roundTripMilliseconds)
            largest = largest ? std::max(*largest, *rtt) : *rtt;
    }
    // The dash covers both no connected phone and connected phones without a measurement yet.
    if (!largest) return "—";
    char text[64];
    std::snprintf(text, sizeof text, "%.0f ms", *largest);
    return text;
}

}  // namespace KALDROMonitorAU
