/*
 * Builds the panel models that the tests share. Small helpers make a phone or a listener state,
 * model() puts them into a fresh panel model, busy() adds levels and a running save prompt, and
 * everyState() gathers models with long texts for the fit checks. The prompts' times are meant for
 * a panel drawn at 1000, so a test that uses another moment gets other countdowns.
 */
#pragma once

#include <string>
#include <vector>

#include "KALDROMonitorAU/MonitorPanelModel.h"

namespace KALDROMonitorAU::PanelFixture {

using Listener = Monitor::MonitorHost::ListenerState;
using Advertising = MonitorPanelModel::Advertising;
using Peer = Monitor::MonitorHost::Peer;

inline Peer connected(const std::string& name, std::optional<double> rtt = std::nullopt,
                      bool keySaveFailed = false) {
    Peer peer;
    // The id is new on each call, so two phones of the same name stay distinct, and a test that
    // compares ids has to keep the Peer.
    peer.id = Platform::UUID::random();
    // Stored even when it is empty, unlike in awaiting().
    peer.info.peerName = name;
    peer.info.status = {Monitor::PeerStatus::Connected{true}};
    peer.info.roundTripMilliseconds = rtt;
    peer.info.keySaveFailed = keySaveFailed;
    return peer;
}

inline Peer awaiting(const std::string& name, const std::string& code) {
    Peer peer;
    peer.id = Platform::UUID::random();
    // An empty name is left unset here, and the panel then calls the phone an iPhone.
    if (!name.empty()) peer.info.peerName = name;
    peer.info.status = {Monitor::PeerStatus::AwaitingConfirmation{code}};
    return peer;
}

inline Listener listening() {
    return {Listener::Listening{50000, std::nullopt}};
}

// A model in the given state; everything else as the model starts.
inline MonitorPanelModel model(Listener listener, Advertising advertising,
                               std::vector<Peer> peers = {}, bool standby = false) {
    // The computer's name, which the footer shows when advertising gives none. No save prompt is
    // set, and the panel reads that as the app not running.
    MonitorPanelModel made("Studio");
    made.setLink({std::move(listener), std::move(peers)});
    made.setAdvertising(std::move(advertising));
    made.setStandby(standby);
    return made;
}

// A busy panel: two phones (one key not saved), levels past 0 dB, a recording's save prompt
// counting down.
inline MonitorPanelModel busy() {
    auto m = model(listening(), {Advertising::Advertised{"Studio"}},
                   {connected("Aki の iPhone", 12), connected("Ren の iPhone", 30, true)});
    // Just above 0, which is enough to light the red segments on the left.
    m.setLevelL(0.5);
    m.setLevelR(-20);
    m.setSampleRate(48000);
    MonitorPanelModel::SavePromptState prompt;
    prompt.kind = MonitorPanelModel::SavePromptState::Kind::pending;
    prompt.song = "とても長い曲の名前がここに入ってパネルの幅を超えてしまう場合";
    prompt.isRecording = true;
    // At 1000 this leaves 990 + 30 - 1000 = 20 seconds, the number the countdown test expects.
    prompt.pendingSince = 990;
    prompt.grace = 30;
    prompt.lockAutoSend = true;
    m.setSavePrompt(prompt);
    return m;
}

// Names longer than their one line, which the panel may cut short.
inline const std::string longPhone = "とても長い名前の iPhone です、さらに長く続く名前";
inline const std::string longComputer = "とても長い名前のコンピューター、スタジオの奥の机の上";
inline const std::string longSong = "とても長い曲の名前がここに入ってパネルの幅を超えてしまう場合";

// Every state a table can put the panel in, each with its longest texts.
inline std::vector<MonitorPanelModel> everyState() {
    using L = Listener;
    using A = Advertising;
    // Sixteen models are listed one by one, and the loop adds 6 kinds times 2 settings, 28 in all.
    // Failure traces name a state by its place in this list, so inserting one renumbers those
    // after it.
    std::vector<MonitorPanelModel> states;
    states.push_back(busy());
    states.push_back(model(listening(), {A::Advertised{longComputer}}, {connected("A")}, true));
    states.push_back(model(listening(), {A::WaitingForApp{true}}, {}, true));
    states.push_back(model(listening(), {A::Advertised{"Studio"}},
                           {connected(longPhone), awaiting("Ren の新しい iPhone", "123456")}));
    states.push_back(model(listening(), {A::Registering{}}, {awaiting(longPhone, "123456")}));
    // The three names joined make a long detail line that has to show whole, although each name
    // alone may be cut.
    states.push_back(model(listening(), {A::Advertised{longComputer}},
                           {connected(longPhone, 12, true), connected("Ren の iPhone", 30, true),
                            connected("Mio の iPad")}));
    states.push_back(model({L::Waiting{"POSIX 50: Network is down"}}, {A::Idle{}}));
    states.push_back(model({L::Failed{"POSIX 98: Address already in use"}}, {A::Idle{}}));
    states.push_back(model({L::LocalNetworkDenied{}}, {A::Idle{}}));
    states.push_back(model({L::Starting{}}, {A::Idle{}}));
    states.push_back(model(listening(), {A::Failed{-65570}}));
    states.push_back(model(listening(), {A::Failed{0}}));
    // A code with many digits, because the failure text can include the number.
    states.push_back(model(listening(), {A::Failed{-2147483647}}));
    states.push_back(model(listening(), {A::WaitingForApp{true}}));
    states.push_back(model(listening(), {A::WaitingForApp{false}}));
    states.push_back(model(listening(), {A::Idle{}}));
    using Kind = MonitorPanelModel::SavePromptState::Kind;
    for (const auto kind :
         {Kind::none, Kind::clean, Kind::edited, Kind::declined, Kind::pending, Kind::off}) {
        // The setting changes the countdown's wording, so both lengths get laid out.
        for (const bool lockAutoSend : {true, false}) {
            auto m = model(listening(), {A::Advertised{longComputer}});
            MonitorPanelModel::SavePromptState prompt;
            prompt.kind = kind;
            prompt.song = longSong;
            prompt.note = "最後に送ったのは 10 分前です";
            prompt.isRecording = true;
            prompt.lockAutoSend = lockAutoSend;
            // At 1000 this leaves 999 + 86400 - 1000 = 86399 seconds, five digits.
            prompt.pendingSince = 999;
            prompt.grace = 86400;  // a day: the most digits a countdown shows in practice
            m.setSavePrompt(prompt);
            states.push_back(std::move(m));
        }
    }
    return states;
}

}  // namespace KALDROMonitorAU::PanelFixture
