/*
 * Turns JSON text into a PanelState and later writes that state into a live panel model. Small
 * typed readers fetch one key at a time and the builders combine them; the first wrong value
 * throws Bad, which decodePanelState turns into an error string. The save prompt's start is kept
 * as an age in seconds until apply receives the current time, so decoding needs no clock.
 */
#include "PanelState.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace KaldroPanel {

namespace {

using json = nlohmann::json;
using Listener = Monitor::MonitorHost::ListenerState;
using Advertising = KALDROMonitorAU::MonitorPanelModel::Advertising;
using SavePrompt = KALDROMonitorAU::MonitorPanelModel::SavePromptState;

struct Bad {
    std::string what;
};

// Empty means the key is absent; an explicit null counts as present and throws, as does a quoted
// "-12". An integer such as -12 is accepted and becomes -12.0.
std::optional<double> number(const json& o, const char* key) {
    if (!o.contains(key)) return std::nullopt;
    const auto& v = o.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) throw Bad{std::string(key) + ": not a number"};
    return v.get<double>();
}
// A number written with a fraction is rejected even when it is whole: 2 passes, 2.0 throws.
std::optional<std::int64_t> integer(const json& o, const char* key) {
    if (!o.contains(key)) return std::nullopt;
    const auto& v = o.at(key);
    if (!v.is_number_integer()) throw Bad{std::string(key) + ": not an integer"};
    return v.get<std::int64_t>();
}
std::optional<bool> boolean(const json& o, const char* key) {
    if (!o.contains(key)) return std::nullopt;
    const auto& v = o.at(key);
    if (!v.is_boolean()) throw Bad{std::string(key) + ": not true or false"};
    return v.get<bool>();
}
std::optional<std::string> string(const json& o, const char* key) {
    if (!o.contains(key)) return std::nullopt;
    const auto& v = o.at(key);
    if (!v.is_string()) throw Bad{std::string(key) + ": not a string"};
    return v.get<std::string>();
}
// The key must exist, so callers test contains first. The check matters because contains is false
// for every key of a non-object: "listener": 5 would otherwise pass as a listener with all
// defaults. The result refers into the parsed document.
const json& object(const json& o, const char* key) {
    const auto& v = o.at(key);
    if (!v.is_object()) throw Bad{std::string(key) + ": not an object"};
    return v;
}

// A missing state means listening and a missing port means 50000, so an empty object gives the
// same listener as leaving the key out.
Listener listener(const json& o) {
    const auto state = string(o, "state").value_or("listening");
    if (state == "stopped") return {Listener::Stopped{}};
    if (state == "starting") return {Listener::Starting{}};
    if (state == "listening")
        return {Listener::Listening{static_cast<std::uint16_t>(integer(o, "port").value_or(50000)),
                                    std::nullopt}};
    if (state == "waiting") return {Listener::Waiting{string(o, "text").value_or("")}};
    if (state == "failed") return {Listener::Failed{string(o, "text").value_or("")}};
    if (state == "localNetworkDenied") return {Listener::LocalNetworkDenied{}};
    throw Bad{"listener.state: unknown \"" + state + "\""};
}

Advertising advertising(const json& o) {
    const auto state = string(o, "state").value_or("idle");
    if (state == "idle") return {Advertising::Idle{}};
    if (state == "registering") return {Advertising::Registering{}};
    if (state == "advertised") return {Advertising::Advertised{string(o, "name")}};
    if (state == "waitingForApp")
        return {Advertising::WaitingForApp{boolean(o, "launchFailed").value_or(false)}};
    if (state == "failed") {
        const auto code = integer(o, "code").value_or(0);
        // Checked while still 64 bits wide, because the cast would wrap: 2147483648 would turn
        // into -2147483648.
        if (code < INT32_MIN || code > INT32_MAX) throw Bad{"advertising.code: out of range"};
        return {Advertising::Failed{static_cast<std::int32_t>(code)}};
    }
    throw Bad{"advertising.state: unknown \"" + state + "\""};
}

Monitor::MonitorHost::Peer peer(const json& o) {
    // Without this, an entry such as "Aki" would read as an object with no keys and become a
    // nameless connected peer.
    if (!o.is_object()) throw Bad{"peers: an entry is not an object"};
    Monitor::MonitorHost::Peer made;
    // The file carries no id, so one is made here, and the ids differ from one decode to the next.
    made.id = Platform::UUID::random();
    made.info.peerName = string(o, "name");
    made.info.keySaveFailed = boolean(o, "keySaveFailed").value_or(false);
    made.info.roundTripMilliseconds = number(o, "roundTripMilliseconds");
    const auto status = string(o, "status").value_or("connected");
    if (status == "connected") {
        made.info.status = {Monitor::PeerStatus::Connected{boolean(o, "resumed").value_or(false)}};
    } else if (status == "awaitingConfirmation") {
        made.info.status = {Monitor::PeerStatus::AwaitingConfirmation{string(o, "code").value_or("")}};
    } else if (status == "pairing") {
        made.info.status = {Monitor::PeerStatus::Pairing{}};
    } else {
        throw Bad{"peers.status: unknown \"" + status + "\""};
    }
    return made;
}

// Writes secondsAgo only when pendingSecondsAgo is given; otherwise the caller's value stays.
SavePrompt savePrompt(const json& o, double& secondsAgo) {
    SavePrompt made;
    const auto kind = string(o, "kind").value_or("none");
    const std::pair<const char*, SavePrompt::Kind> kinds[] = {
        {"none", SavePrompt::Kind::none},         {"clean", SavePrompt::Kind::clean},
        {"edited", SavePrompt::Kind::edited},     {"declined", SavePrompt::Kind::declined},
        {"pending", SavePrompt::Kind::pending},   {"off", SavePrompt::Kind::off}};
    bool known = false;
    for (const auto& [name, value] : kinds) {
        if (kind == name) {
            made.kind = value;
            known = true;
        }
    }
    if (!known) throw Bad{"savePrompt.kind: unknown \"" + kind + "\""};
    made.song = string(o, "song");
    made.isRecording = boolean(o, "isRecording").value_or(false);
    made.grace = number(o, "grace").value_or(0);
    made.popupShown = boolean(o, "popupShown").value_or(false);
    made.lockAutoSend = boolean(o, "lockAutoSend").value_or(false);
    made.note = string(o, "note");
    // The 0 only marks that a start exists; the age itself travels through secondsAgo.
    if (const auto ago = number(o, "pendingSecondsAgo")) {
        secondsAgo = *ago;
        made.pendingSince = 0;  // placed in time by `apply`
    }
    return made;
}

}  // namespace

tl::expected<PanelState, std::string> decodePanelState(std::string_view text) {
    // The false turns off exceptions for malformed text and gives a discarded value instead. This
    // call stands outside the try block, so a parse exception would leave the function.
    const auto root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return tl::unexpected(std::string("not JSON"));
    if (!root.is_object()) return tl::unexpected(std::string("not a JSON object"));
    // A throw below abandons the half-filled state, so the caller gets either a complete state or
    // one message: the first error in the order the keys are read here, not their order in the
    // file.
    try {
        PanelState state;
        state.levelL = number(root, "levelL");
        state.levelR = number(root, "levelR");
        state.sampleRate = number(root, "sampleRate");
        state.channels = integer(root, "channels");
        state.isFloat32 = boolean(root, "isFloat32");
        state.standby = boolean(root, "standby");
        state.macName = string(root, "macName");
        state.link.listener = root.contains("listener") ? listener(object(root, "listener"))
                                                        : Listener{Listener::Listening{50000, {}}};
        state.advertising = root.contains("advertising") ? advertising(object(root, "advertising"))
                                                         : Advertising{Advertising::Idle{}};
        if (root.contains("peers")) {
            const auto& peers = root.at("peers");
            if (!peers.is_array()) throw Bad{"peers: not an array"};
            for (const auto& each : peers) state.link.peers.push_back(peer(each));
        }
        if (root.contains("savePrompt"))
            state.savePrompt = savePrompt(object(root, "savePrompt"), state.pendingSecondsAgo);
        return state;
    } catch (const Bad& bad) {
        return tl::unexpected(bad.what);
    } catch (const json::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
}

// When absent, the levels, isFloat32, standby and macName stay as the model has them, while the
// sample rate, channels and save prompt are passed on even when empty. Link and advertising are
// handed over every time, with the decoder's defaults where the file was silent.
void PanelState::apply(KALDROMonitorAU::MonitorPanelModel& model, double now) const {
    if (levelL) model.setLevelL(*levelL);
    if (levelR) model.setLevelR(*levelR);
    model.setSampleRate(sampleRate);
    model.setChannels(channels);
    if (isFloat32) model.setIsFloat32(*isFloat32);
    if (standby) model.setStandby(*standby);
    if (macName) model.macName = *macName;
    model.setLink(link);
    model.setAdvertising(advertising);
    auto prompt = savePrompt;
    // Changes a copy, so the same state can be applied again with a later now. With now at 1000
    // and an age of 3, the start becomes 997.
    if (prompt && prompt->pendingSince) prompt->pendingSince = now - pendingSecondsAgo;
    model.setSavePrompt(prompt);
}

}  // namespace KaldroPanel
