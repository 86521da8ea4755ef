#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KALDROMonitorAU/MonitorLinkController.h"
#include "Monitor/net/MonitorHost.h"
#include "Monitor/registry/MonitorRegistry.h"

namespace KALDROMonitorAU {

// What the panel shows, pulled from the unit and its link by the view controller's tick; and
// the callbacks that carry the user's decisions back. Observable: every write of a published
// field notifies the observers once with that field, changed or not, so writers decide what
// "only on change" means. Main thread only.
class MonitorPanelModel {
  public:
    enum class Field {
        levelL,
        levelR,
        sampleRate,
        channels,
        isFloat32,
        link,
        advertising,
        standby,
        savePrompt
    };
    using Observer = std::function<void(Field)>;
    using Snapshot = Monitor::MonitorHost::Snapshot;
    using Advertising = MonitorLinkController::Advertising;
    using SavePromptState = Monitor::MonitorRegistry::SavePromptState;
    using SaveAction = Monitor::MonitorRegistry::SaveAnswer::Action;

    static constexpr double floorDecibels = -60;
    static constexpr double ceilingDecibels = 6;
    static constexpr double fallPerSecond = 24;

    explicit MonitorPanelModel(std::string macName);

    // Returns a token for `removeObserver`.
    int observe(Observer observer);
    void removeObserver(int token);

    double levelL() const { return levelL_; }
    double levelR() const { return levelR_; }
    const std::optional<double>& sampleRate() const { return sampleRate_; }
    const std::optional<std::int64_t>& channels() const { return channels_; }
    bool isFloat32() const { return isFloat32_; }
    const Snapshot& link() const { return link_; }
    const Advertising& advertising() const { return advertising_; }
    bool standby() const { return standby_; }
    const std::optional<SavePromptState>& savePrompt() const { return savePrompt_; }

    void setLevelL(double value);
    void setLevelR(double value);
    void setSampleRate(std::optional<double> value);
    void setChannels(std::optional<std::int64_t> value);
    void setIsFloat32(bool value);
    void setLink(Snapshot value);
    void setAdvertising(Advertising value);
    void setStandby(bool value);
    void setSavePrompt(std::optional<SavePromptState> value);

    // Not published: set once by the factory step, called by the views.
    std::function<void(const Platform::UUID&, bool)> onConfirm;
    std::function<void(const Platform::UUID&)> onDisconnect;
    std::function<void()> onLaunchApp;
    std::function<void(SaveAction)> onSaveAnswer;
    std::string macName;

    // Peaks are linear (1 = full scale); `elapsed` is seconds since the previous call. Levels
    // rise at once and fall 24 dB a second, between −60 and +6 dB.
    void updateLevels(float left, float right, double elapsed);
    static double decibels(float peak);
    static double nextLevel(double current, float peak, double elapsed);

    std::vector<Monitor::MonitorHost::Peer> connectedPeers() const;
    bool isSending() const;
    std::string maxRoundTripText() const;

  private:
    void notify(Field field);

    double levelL_ = floorDecibels;
    double levelR_ = floorDecibels;
    std::optional<double> sampleRate_;
    std::optional<std::int64_t> channels_;
    bool isFloat32_ = true;
    Snapshot link_;
    Advertising advertising_{Advertising::Idle{}};
    bool standby_ = false;
    std::optional<SavePromptState> savePrompt_;

    std::map<int, Observer> observers_;
    int nextToken_ = 0;
};

}  // namespace KALDROMonitorAU
