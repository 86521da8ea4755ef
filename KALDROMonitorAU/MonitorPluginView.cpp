/*
 * Builds the panel as a tree of views from the model and keeps it current on screen. The body
 * stacks a header, two rows of panels and a footer, and the panels take their words and colours
 * from small functions that read the model and change nothing. Buttons carry copies of the model's
 * callbacks. The host at the end observes the model: a new level recolours the meter inside the
 * tree already laid out, while other fields ask for a redraw that runs the build again, and that
 * build also starts or stops the countdown's timer.
 */
#include "KALDROMonitorAU/MonitorPluginView.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "KALDROMonitorAU/PanelStyle.h"
#include "KaldroBuildSettings.h"

namespace KALDROMonitorAU {

namespace MonitorPluginView {

namespace {

namespace UI = Platform::UI;
namespace S = PanelStyle;
using Platform::UI::Placed;
using UI::HorizontalAlignment;
using UI::VerticalAlignment;
using UI::View;
using UI::Weight;
using Listener = Monitor::MonitorHost::ListenerState;
using Advertising = MonitorLinkController::Advertising;
using Kind = MonitorPanelModel::SavePromptState::Kind;
using SaveAction = MonitorPanelModel::SaveAction;

constexpr double unlimited = UI::Proposal::unlimited;
// Wide enough for the longest detail (the standby sentence) in four lines of 11 pt.
constexpr double connectionWidth = 200;
// The one failure code that status and detail treat as a missing permission: it gets the same word
// and sentence as a listener in the LocalNetworkDenied state.
constexpr std::int32_t policyDenied = -65570;

const std::string standbySentence =
    "この Mac のほかの KALDRO Monitor に音が来ているため、こちらは送りません（音が来ると自動で"
    "切り替わります）";
const std::string localNetworkSentence =
    "システム設定 → プライバシーとセキュリティ → ローカルネットワーク で KALDRO をオンにしてくだ"
    "さい";

// The card shared by the panels. Without a title the content becomes the first row, as in the
// sending panel, whose headline takes that place. The frame is applied before the background, so
// the card is painted over all the space it was given and not just behind its content.
View panel(std::optional<std::string> title, View content) {
    std::vector<View> rows;
    if (title) rows.push_back(UI::text(*title, S::font(11, Weight::semibold), S::muted));
    rows.push_back(std::move(content));
    return UI::vstack(8, HorizontalAlignment::leading, std::move(rows))
        .padding(12)
        .frame(std::nullopt, unlimited, std::nullopt, unlimited, UI::Alignment::topLeading())
        .background(UI::roundedRectangle(8, S::panel, S::line, 1));
}

// Filled is used for the answer that goes ahead (match, save and send), the outline for the one
// that refuses.
View panelButton(const std::string& title, bool filled, std::function<void()> action) {
    return UI::text(title, S::font(12, Weight::bold), filled ? UI::Color::white() : S::text, 1)
        .maxWidth()
        .frame(std::nullopt, 26)
        .background(filled ? UI::roundedRectangle(6, S::accent)
                           : UI::roundedRectangle(6, std::nullopt, S::line, 1))
        .button(std::move(action));
}

View factCell(const std::string& label, const std::string& value) {
    return UI::vstack(4, HorizontalAlignment::center,
                      {UI::text(label, S::font(10), S::muted),
                       UI::text(value, S::font(14, Weight::semibold, 0, true))})
        .maxWidth();
}

View factDivider() {
    return UI::rectangle(S::line).frame(1.0, 30.0);
}

View meterRow(const std::string& label, double level) {
    std::vector<View> segments;
    for (int i = 0; i < 40; ++i) {
        // Unlit segments are drawn in the track colour rather than left out. The row therefore has
        // 40 shapes at any level, and lightMeter can change the level by recolouring them in
        // place.
        segments.push_back(
            UI::roundedRectangle(1, segmentLit(i, level) ? segmentColor(i) : S::track)
                .frame(std::nullopt, 14.0));
    }
    // The identifier sits on the row of segments and not on the outer row, so that lightMeter
    // finds the segments as direct children and the label is not among them. The label is part of
    // the identifier and must stay "L" or "R", the sides the host asks for.
    return UI::hstack(8, VerticalAlignment::center,
                      {UI::text(label, S::font(11, Weight::semibold)).frame(10.0, std::nullopt),
                       UI::hstack(2, VerticalAlignment::center, std::move(segments))
                           .frame(std::nullopt, 14.0)
                           .identifier("meter." + label)});
}

View meterScale() {
    std::vector<View> labels;
    // The marks end at 0 dB although levels can reach +6: the 40 segments also end at 0, so
    // anything louder just leaves the bar full.
    const int marks[] = {-60, -50, -40, -30, -20, -10, 0};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::string label = marks[i] == 0 ? "0 dB" : std::to_string(marks[i]);
        labels.push_back(UI::text(label, S::font(9, Weight::regular, 0, true), S::muted));
        if (i + 1 < 7) labels.push_back(UI::spacer());
    }
    // The clear box has the width of the L and R labels and the gap of 8 equals the one in
    // meterRow, so the scale starts under the first segment. Change them together.
    return UI::hstack(8, VerticalAlignment::center,
                      {UI::rectangle(UI::Color::clear()).frame(10.0, 1.0),
                       UI::hstack(0, VerticalAlignment::center, std::move(labels))});
}

std::string versionText(const std::string& version) {
    return version.empty() ? "v?" : "v" + version;
}

View header(const std::string& version) {
    const auto icon = UI::symbol("waveform", 22, Weight::semibold, S::cyan)
                          .frame(48.0, 48.0)
                          .background(UI::roundedRectangle(10, S::panel, S::line, 1));
    const auto titles = UI::vstack(
        3, HorizontalAlignment::leading,
        {UI::text("KALDRO Monitor", S::font(26, Weight::bold, 0.5)),
         UI::text("Logic の音を、そのまま iPhone へ。", S::font(13, Weight::semibold), S::cyan)});
    const auto facts = UI::vstack(3, HorizontalAlignment::trailing,
                                  {UI::text("Audio Unit"), UI::text(versionText(version))})
                           .font(S::font(11))
                           .foreground(S::muted);
    return UI::hstack(14, VerticalAlignment::center, {icon, titles, UI::spacer(), facts})
        .frame(std::nullopt, 56.0);
}

// Decides whether the launch button appears. The pointer is null in the other advertising states
// and is tested first. With a phone connected the detail shows its name instead of the launch
// failure, so the button would stand there without its explanation.
bool launchFailedAndAlone(const MonitorPanelModel& model) {
    const auto* waiting = model.advertising().as<Advertising::WaitingForApp>();
    return waiting && waiting->launchFailed && model.link().connectedCount() == 0;
}

View connectionPanel(const MonitorPanelModel& model) {
    const auto state = status(model);
    // The state and what to do about it stay together at the top, the count at the bottom;
    // tight gaps leave the detail its four lines even under the launch button.
    std::vector<View> top;
    top.push_back(UI::hstack(8, VerticalAlignment::center,
                             {UI::circle(state.dot).frame(10.0, 10.0),
                              UI::text(state.word, S::font(16, Weight::semibold))})
                      .accessibilityElement());
    std::vector<View> detailAndButton;
    detailAndButton.push_back(UI::hstack(8, VerticalAlignment::top,
                                         {UI::symbol("iphone", 11, Weight::regular, S::muted),
                                          UI::text(detail(model), S::font(11), S::muted, 4)}));
    if (launchFailedAndAlone(model)) {
        detailAndButton.push_back(
            UI::text("KALDRO を開く", S::font(11, Weight::semibold), S::accent)
                .button([onLaunch = model.onLaunchApp] {
                    // The callback was copied when the tree was built, so a click does not reach
                    // back into the model. If none is set, the click does nothing; the other
                    // buttons follow the same pattern.
                    if (onLaunch) onLaunch();
                }));
    }
    top.push_back(UI::vstack(4, HorizontalAlignment::leading, std::move(detailAndButton)));
    const auto count =
        UI::vstack(6, HorizontalAlignment::leading,
                   {UI::divider(S::line),
                    UI::hstack(8, VerticalAlignment::center,
                               {UI::text("接続台数", S::font(11), S::muted), UI::spacer(),
                                UI::text(std::to_string(model.link().connectedCount()),
                                         S::font(16, Weight::semibold, 0, true))})});
    return panel("接続状況",
                 UI::vstack(0, HorizontalAlignment::leading,
                            {UI::vstack(6, HorizontalAlignment::leading, std::move(top)),
                             UI::spacer(4), count}));
}

View sendingPanel(const MonitorPanelModel& model) {
    const auto line = headline(model);
    // The icon and the headline both rest on isSending, so they cannot disagree. In standby the
    // icon is the pause sign even while phones are connected.
    const bool sending = model.isSending();
    const auto top =
        UI::hstack(10, VerticalAlignment::center,
                   {UI::symbol(sending ? "dot.radiowaves.left.and.right" : "pause.circle", 22,
                               Weight::semibold, sending ? S::cyan : S::muted),
                    UI::vstack(2, HorizontalAlignment::leading,
                               {UI::text(line.headline, S::font(16, Weight::bold), line.color),
                                UI::text(line.subline, S::font(10), S::muted)})})
            .frame(std::nullopt, unlimited, 44, std::nullopt,
                   {HorizontalAlignment::leading, VerticalAlignment::center})
            .accessibilityElement();
    const auto specs =
        UI::hstack(0, VerticalAlignment::center,
                   {factCell("サンプルレート", sampleRateText(model.sampleRate())), factDivider(),
                    factCell("ビット深度", model.isFloat32() ? "32bit Float" : "—"), factDivider(),
                    factCell("通信の往復", model.maxRoundTripText())});
    return panel(std::nullopt,
                 UI::vstack(8, HorizontalAlignment::leading, {top, UI::divider(S::line), specs}));
}

// Shows the first that applies: a phone waiting for its number to be confirmed, the connected
// phones, or the invitation. Here the waiting phone comes before the connected ones, the reverse
// of status, so a second phone can be confirmed while the first stays connected.
View pairingPanel(const MonitorPanelModel& model) {
    const auto pending = model.link().pendingConfirmation();
    if (pending) {
        // The id and the callback are copied because the click comes after this function has
        // returned. The answer then goes to the phone whose number was on display, even if the
        // model's snapshot has been replaced in the meantime.
        const auto id = pending->peer.id;
        const auto onConfirm = model.onConfirm;
        // Makes click handlers and does not answer by itself: answer(true) returns a closure, and
        // onConfirm runs only when that closure is called.
        const auto answer = [onConfirm, id](bool accepted) {
            return [onConfirm, id, accepted] {
                if (onConfirm) onConfirm(id, accepted);
            };
        };
        return panel(
            "iPhone と接続",
            UI::vstack(
                4, HorizontalAlignment::leading,
                {UI::text(displayName(pending->peer), S::font(12, Weight::semibold), std::nullopt,
                          1),
                 UI::text(codeText(pending->code),
                          UI::Font{28, Weight::bold, UI::FontDesign::monospaced, 0, false}, S::cyan)
                     .accessibilityLabel("確認の番号 " + pending->code),
                 UI::text("iPhone と同じ番号ですか？", S::font(10), S::muted),
                 UI::hstack(6, VerticalAlignment::center,
                            {panelButton("一致しない", false, answer(false)),
                             panelButton("一致", true, answer(true))})
                     .padding({2, 0, 0, 0})}));
    }
    const auto connected = model.connectedPeers();
    if (!connected.empty()) {
        std::vector<View> rows;
        // Rows are limited to the first two connected phones in the snapshot's order; the
        // connection panel's count is not limited this way.
        for (std::size_t i = 0; i < connected.size() && i < 2; ++i) {
            const auto& peer = connected[i];
            const auto onDisconnect = model.onDisconnect;
            std::vector<View> entry = {UI::hstack(
                6, VerticalAlignment::center,
                {UI::symbol("checkmark.circle.fill", 12, Weight::regular, S::cyan),
                 UI::text(displayName(peer), S::font(12, Weight::semibold), std::nullopt, 1),
                 UI::spacer(4),
                 UI::text("切断", S::font(10), S::muted).button([onDisconnect, id = peer.id] {
                     if (onDisconnect) onDisconnect(id);
                 })})};
            // The flag belongs to one phone, so the warning goes into that phone's entry, under
            // its name.
            if (peer.info.keySaveFailed) {
                entry.push_back(UI::text("鍵を保存できませんでした。次回も番号の確認が要ります。",
                                         S::font(10), S::yellow));
            }
            rows.push_back(UI::vstack(2, HorizontalAlignment::leading, std::move(entry)));
        }
        rows.push_back(UI::text("次回からは番号なしで自動でつながります。", S::font(10), S::muted));
        return panel("iPhone と接続", UI::vstack(6, HorizontalAlignment::leading, std::move(rows)));
    }
    return panel(
        "iPhone と接続",
        UI::vstack(
            8, HorizontalAlignment::center,
            {UI::symbol("iphone.radiowaves.left.and.right", 34, Weight::light, S::muted60),
             UI::text("iPhone の KALDRO を開くと自動で見つかります。初めての iPhone のときだけ"
                      "、ここに番号が出ます。",
                      S::font(10), S::muted, std::nullopt, UI::TextAlignment::center)})
            .maxWidth());
}

// A full rebuild reads the levels from the model and colours the bars with segmentLit and
// segmentColor, the same functions lightMeter uses. A rebuild between two level changes therefore
// leaves the bars as they were.
View levelPanel(const MonitorPanelModel& model) {
    return panel(
        "送信レベル（この AU に届いた音）",
        UI::vstack(8, HorizontalAlignment::center,
                   {meterRow("L", model.levelL()), meterRow("R", model.levelR()), meterScale()})
            .padding({4, 0, 0, 0}));
}

View audioPathPanel() {
    const auto box = UI::vstack(4, HorizontalAlignment::center,
                                {UI::text("パススルー", S::font(14, Weight::bold, 2)),
                                 UI::rectangle(S::line)
                                     .frame(std::nullopt, 1.0)
                                     .padding(UI::EdgeInsets::horizontal(12)),
                                 UI::text("音声変化なし", S::font(11, Weight::semibold), S::cyan)})
                         .padding(UI::EdgeInsets::vertical(8))
                         .maxWidth()
                         .overlay(UI::roundedRectangle(6, std::nullopt, S::line, 1));
    return panel(
        "音声パス",
        UI::vstack(8, HorizontalAlignment::leading,
                   {box, UI::text("入力の音を 1 サンプルも変えずに Logic へ返します。iPhone "
                                  "へは同じ音を送ります。",
                                  S::font(10), S::muted)}));
}

// The time passed in must come from the same clock as the prompt's pendingSince, since countdown
// subtracts one from the other. An absent prompt is shown as the companion not running, which
// differs from a prompt of kind none, where it runs but has no song to offer.
View savePanel(const MonitorPanelModel& model, double now) {
    const auto& prompt = model.savePrompt();
    if (!prompt) {
        return panel("保存して送る",
                     UI::text("Mac の KALDRO が動いていません", S::font(11), S::muted));
    }
    const auto onSave = model.onSaveAnswer;
    const auto answer = [onSave](SaveAction action) {
        return [onSave, action] {
            if (onSave) onSave(action);
        };
    };
    std::vector<View> rows;
    std::vector<View> buttons;
    if (prompt->song) rows.push_back(UI::text(*prompt->song, S::font(10), S::muted, 1));
    // Only edited, declined and pending add buttons. The first two send saveNow; pending, which
    // puts a question to the user, is answered with send or dontSend.
    switch (prompt->kind) {
        case Kind::none:
            rows.push_back(UI::text("Logic の前面に、共同プロジェクトの曲がありません", S::font(11),
                                    S::muted));
            break;
        case Kind::clean:
            rows.push_back(UI::hstack(
                6, VerticalAlignment::center,
                {UI::symbol("checkmark.circle.fill", 12, Weight::semibold, S::green),
                 UI::text("変更はありません", S::font(12, Weight::semibold), S::green)}));
            if (prompt->note) rows.push_back(UI::text(*prompt->note, S::font(10), S::muted, 3));
            break;
        case Kind::edited:
            rows.push_back(
                UI::text("保存していない変更があります", S::font(12, Weight::semibold), S::text));
            buttons.push_back(panelButton("保存して送信", true, answer(SaveAction::saveNow)));
            break;
        case Kind::declined:
            rows.push_back(UI::text("まだ送っていない変更があります", S::font(12, Weight::semibold),
                                    S::yellow));
            buttons.push_back(panelButton("保存して送信", true, answer(SaveAction::saveNow)));
            break;
        case Kind::pending:
            rows.push_back(UI::text(prompt->isRecording ? "録音を保存して送りますか？"
                                                        : "この変更を保存して送りますか？",
                                    S::font(12, Weight::semibold), S::cyan));
            // Absent for a pending change that is not a recording, and once the popup is up; the
            // question and its buttons stay without the line.
            if (const auto line = countdown(*prompt, now))
                rows.push_back(UI::text(*line, S::font(10), S::muted));
            buttons.push_back(panelButton("保存して送信", true, answer(SaveAction::send)));
            buttons.push_back(panelButton("送らない", false, answer(SaveAction::dontSend)));
            break;
        case Kind::off:
            rows.push_back(
                UI::text("確認はオフです（⌘S で保存すると送られます）", S::font(11), S::muted));
            break;
    }
    // The kinds none, clean and off end here: with no buttons to push to the bottom, the rows
    // alone fill the card.
    if (buttons.empty())
        return panel("保存して送る", UI::vstack(2, HorizontalAlignment::leading, std::move(rows)));
    // The buttons at the bottom, as far apart as the pairing panel's.
    return panel(
        "保存して送る",
        UI::vstack(0, HorizontalAlignment::leading,
                   {UI::vstack(2, HorizontalAlignment::leading, std::move(rows)), UI::spacer(6),
                    UI::vstack(6, HorizontalAlignment::leading, std::move(buttons))}));
}

View footer(const MonitorPanelModel& model) {
    const auto* advertised = model.advertising().as<Advertising::Advertised>();
    // An advertised name takes precedence. Before advertising succeeds, or when it reports no
    // name, the model's macName is shown, so the footer is not left without one.
    const std::string name = advertised && advertised->name ? *advertised->name : model.macName;
    return UI::hstack(
               8, VerticalAlignment::center,
               {UI::text("KALDRO Monitor", S::font(10, Weight::semibold, 2), S::muted).fixedWidth(),
                // Only the name gives way to a long name.
                UI::text("この Mac: " + name, S::font(10), S::muted, 1), UI::spacer(),
                UI::hstack(
                    4, VerticalAlignment::center,
                    {UI::symbol("wifi", 10, Weight::regular, S::muted),
                     UI::text("同じ Wi-Fi の中だけで送ります（インターネットには出しません）",
                              S::font(10), S::muted)})
                    .fixedWidth()})
        .padding(UI::EdgeInsets::horizontal(4));
}

}  // namespace

// The first test that holds wins, so the order is the priority. Standby hides everything else, a
// connected phone hides listener trouble, and the advertising state counts only once the listener
// is past its own problems. With one phone connected and a failed listener, the panel still says
// connected, in cyan. detail tests in the same order, and a change here needs the same change
// there, or the word and the sentence under it will disagree.
Status status(const MonitorPanelModel& model) {
    const auto& listener = model.link().listener;
    const auto& advertising = model.advertising();
    if (model.standby()) return {"控え", S::muted};
    if (model.link().connectedCount() >= 1) return {"接続中", S::cyan};
    if (model.link().pendingConfirmation()) return {"確認待ち", S::yellow};
    if (listener.is<Listener::Waiting>() || listener.is<Listener::Failed>())
        return {"待ち受けできません", S::red};
    if (listener.is<Listener::Stopped>() || listener.is<Listener::Starting>())
        return {"準備中", S::muted60};
    if (listener.is<Listener::LocalNetworkDenied>()) return {"許可が必要です", S::red};
    // Listening from here on.
    if (advertising.is<Advertising::Advertised>()) return {"待機中", S::accent};
    if (const auto* failed = advertising.as<Advertising::Failed>()) {
        if (failed->code == policyDenied) return {"許可が必要です", S::red};
        return {"知らせられません", S::red};
    }
    // Idle, Registering and WaitingForApp share this word; detail tells the user which of them
    // needs action.
    return {"準備中", S::muted60};
}

// Gives the sentence that explains the word from status, following the same order of tests. It
// separates cases that status merges: a listener's own error text is quoted, and a companion that
// is still starting reads differently from one that failed to start.
std::string detail(const MonitorPanelModel& model) {
    const auto& listener = model.link().listener;
    const auto& advertising = model.advertising();
    if (model.standby()) return standbySentence;
    if (const auto connected = model.connectedPeers(); !connected.empty()) {
        // Names are joined in the snapshot's order with the separator placed before each one but
        // the first, so a single name has none. The connection panel limits the result to four
        // lines.
        std::string names;
        for (const auto& peer : connected) {
            if (!names.empty()) names += "、";
            names += displayName(peer);
        }
        return names;
    }
    if (const auto pending = model.link().pendingConfirmation())
        return displayName(pending->peer) + " が接続を求めています";
    if (const auto* waiting = listener.as<Listener::Waiting>())
        return "ネットワークを確認してください（" + waiting->text + "）";
    if (const auto* failed = listener.as<Listener::Failed>())
        return "ネットワークを確認してください（" + failed->text + "）";
    if (listener.is<Listener::Stopped>() || listener.is<Listener::Starting>())
        return "Logic がこのプラグインを動かし始めると、待ち受けを始めます";
    if (listener.is<Listener::LocalNetworkDenied>()) return localNetworkSentence;
    if (advertising.is<Advertising::Advertised>())
        return "iPhone で KALDRO を開くと、自動でつながります";
    if (const auto* failed = advertising.as<Advertising::Failed>()) {
        if (failed->code == policyDenied) return localNetworkSentence;
        // Code 0 is no DNS error to report, so it gets its own sentence about the hand-over to the
        // companion. Other codes are printed as numbers, after policyDenied has been taken out
        // above.
        if (failed->code == 0)
            return "KALDRO との受け渡しができません（署名の設定を確認してください）";
        return "iPhone に知らせられません（DNS " + std::to_string(failed->code) + "）";
    }
    if (const auto* waiting = advertising.as<Advertising::WaitingForApp>()) {
        if (waiting->launchFailed)
            return "Mac の KALDRO を起動できませんでした。KALDRO を開いてください（iPhone "
                   "への知らせは "
                   "KALDRO が出します）";
        return "Mac の KALDRO を起動しています（iPhone への知らせは KALDRO が出します）";
    }
    return "iPhone から見えるように準備しています";  // idle or registering
}

// isSending is false in standby, so the first two cases exclude each other. What remains is an
// instance that is not in standby and has no phone connected.
Headline headline(const MonitorPanelModel& model) {
    if (model.isSending())
        return {"iPhone へ送信中", S::cyan, "Logic の Stereo Out の音を、そのまま送っています"};
    if (model.standby())
        return {"控え（送りません）", S::text, "iPhone がつながると、自動で送ります"};
    return {"送信待ち", S::text, "iPhone がつながると、自動で送ります"};
}

std::string sampleRateText(const std::optional<double>& sampleRate) {
    if (!sampleRate) return "—";
    const double k = *sampleRate / 1000;
    const double whole = std::round(k);  // halves away from zero
    char text[64];
    // Whole kilohertz drop the decimal: 48000 gives "48 kHz", while 44100 gives 44.1, which
    // differs from its rounded 44, and prints "44.1 kHz".
    if (k == whole) {
        std::snprintf(text, sizeof text, "%.0f kHz", whole);
    } else {
        std::snprintf(text, sizeof text, "%.1f kHz", k);
    }
    return text;
}

std::string codeText(const std::string& code) {
    // "123456" becomes "123 456". Any other length is returned as it came, which also keeps
    // substr(3) from throwing on a string shorter than three characters.
    if (code.size() != 6) return code;
    return code.substr(0, 3) + " " + code.substr(3);
}

std::string displayName(const Monitor::MonitorHost::Peer& peer) {
    return peer.info.peerName.value_or("iPhone");
}

// Returns a line only for a pending recording whose popup is not up yet and whose start is known.
// The result has two readers: savePanel prints it, and the host runs its once-a-second timer as
// long as there is one.
std::optional<std::string> countdown(const MonitorPanelModel::SavePromptState& state, double now) {
    if (state.kind != Kind::pending || !state.isRecording || state.popupShown ||
        !state.pendingSince) {
        return std::nullopt;
    }
    // With a grace of 10 s, a start at 100 and now at 103.2, 6.8 s remain and the line says 7.
    // Rounding up keeps 1 on display until the time has really run out; at 110.5 the result is not
    // positive and n stays 0.
    const double remaining = std::ceil(state.grace - (now - *state.pendingSince));
    long long n = 0;
    // Not finite, or beyond what the format can print: the nearest end of the scale.
    if (std::isnan(remaining)) {
        n = 0;
    } else if (remaining >= static_cast<double>(std::numeric_limits<long long>::max())) {
        // Converting a double that does not fit into a long long is undefined behaviour, so large
        // values are caught before the cast. The limit itself becomes 2 to the power of 63 as a
        // double, one more than the type holds, hence >= and not >. Values under 1, negative
        // infinity included, match no branch and leave 0.
        n = std::numeric_limits<long long>::max();
    } else if (remaining >= 1) {
        n = static_cast<long long>(remaining);
    }
    char text[160];
    if (state.lockAutoSend) {
        std::snprintf(text, sizeof text, "ロックしたリージョンだけ確認なしで送信（あと %lld 秒）",
                      n);
    } else {
        std::snprintf(text, sizeof text, "あと %lld 秒で確認", n);
    }
    return text;
}

// Each of the 40 segments covers 1.5 dB, the first from −60 to −58.5 and the last from −1.5 to 0.
// A segment lights as soon as the level passes its lower edge: at −12 dB segments 0 to 31 are lit,
// and at the floor of −60 none is, because the comparison is strict.
bool segmentLit(int i, double level) {
    const double top = (i + 1) * 60.0 / 40.0 - 60.0;
    return level > top - 1.5;
}

// Recolours one bar in a tree that is already laid out and returns the bar's frame as the area
// that changed. Nothing is returned when the bar is not in the tree or when no segment changed
// colour, as with a level that moves within the same 1.5 dB step.
std::optional<Platform::UI::Rect> lightMeter(Platform::UI::Placed& root, const std::string& side,
                                             double level) {
    auto* bar = root.find("meter." + side);
    if (!bar) return std::nullopt;
    int i = 0;
    bool changed = false;
    for (auto& segment : bar->children) {
        // The index advances for shapes only, so a child of another kind would not shift the
        // segments against their decibel steps.
        if (segment.kind != Placed::Kind::shape) continue;
        const auto color = segmentLit(i, level) ? segmentColor(i) : S::track;
        // Compared before the fill is overwritten; afterwards the two would be equal and no change
        // would ever be seen.
        changed = changed || segment.fill != color;
        segment.fill = color;
        segment.color = color;
        ++i;
    }
    if (!changed) return std::nullopt;
    return bar->frame;
}

// Colour depends on the segment's upper edge, not on the level: 0 to 31 are green (up to −12 dB),
// 32 to 37 yellow (up to −3 dB), 38 and 39 red. A loud signal thus shows all three colours side by
// side.
Platform::UI::Color segmentColor(int i) {
    const double top = (i + 1) * 60.0 / 40.0 - 60.0;
    if (top > -3) return S::red;
    if (top > -12) return S::yellow;
    return S::green;
}

// Puts the whole panel together from its arguments; time and version are passed in rather than
// looked up here. The 14 pt padding lies inside the fixed frame, so the margins are part of the
// panel's size, and the background comes after the frame to cover them as well. The final
// foreground colour serves the texts that name none of their own.
Platform::UI::View body(const MonitorPanelModel& model, double now, const std::string& version) {
    // The outer columns have fixed widths and the middle one has none, so the sending panel takes
    // what is left between them. The level panel does the same in the row below.
    const auto connectionRow =
        UI::hstack(10, VerticalAlignment::top,
                   {connectionPanel(model).frame(connectionWidth, std::nullopt),
                    sendingPanel(model), pairingPanel(model).frame(190.0, std::nullopt)})
            .frame(std::nullopt, std::nullopt, 150.0, unlimited);
    const auto audioRow =
        UI::hstack(10, VerticalAlignment::top,
                   {levelPanel(model), audioPathPanel().frame(190.0, std::nullopt),
                    savePanel(model, now).frame(190.0, std::nullopt)})
            .frame(std::nullopt, std::nullopt, 150.0, unlimited);
    // The two rows take the height the header and footer leave, so the margins stay 14 pt.
    return UI::vstack(10, HorizontalAlignment::center,
                      {header(version), connectionRow, audioRow, footer(model)})
        .padding(14)
        .frame(S::width, S::height)
        .background(UI::rectangle(S::background))
        .foreground(S::text);
}

}  // namespace MonitorPluginView

// Both the view's build closure and the observer capture this, so the host must stay at one
// address while they exist, and the destructor has to take the observer out of the shared model.
MonitorPluginHost::MonitorPluginHost(std::shared_ptr<MonitorPanelModel> model,
                                     Platform::UI::RunLoop& loop, WallClock wallClock)
    : model_(std::move(model)),
      loop_(loop),
      wallClock_(std::move(wallClock)),
      view_([this] { return build(); }, {PanelStyle::width, PanelStyle::height}) {
    observer_ = model_->observe([this](MonitorPanelModel::Field field) {
        if (field == MonitorPanelModel::Field::levelL ||
            field == MonitorPanelModel::Field::levelR) {
            // The 30 Hz case: only the meter's colours change, so the layout stays.
            const bool left = field == MonitorPanelModel::Field::levelL;
            // The level is read here and captured by value, so the patch works with the value that
            // caused this notification. Left and right are written separately, and each write
            // patches its own bar.
            const double level = left ? model_->levelL() : model_->levelR();
            view_.patch([left, level](Platform::UI::Placed& root) {
                return MonitorPluginView::lightMeter(root, left ? "L" : "R", level);
            });
            // Without this return each level change would also request a full redraw, and the
            // patch would save nothing.
            return;
        }
        view_.setNeedsDisplay();
    });
}

// The model is shared and may outlive the host, so its observer goes first; a later write would
// otherwise call into a destroyed object. The timer's closure holds the same pointer and is
// stopped for the same reason. It exists only while a countdown is shown.
MonitorPluginHost::~MonitorPluginHost() {
    model_->removeObserver(observer_);
    if (countdownTimer_) countdownTimer_->invalidate();
}

// Called by the view when it needs a new tree. The time is read once and used both for the timer
// decision and for the body, so the timer and the visible line cannot disagree about whether a
// countdown is running.
Platform::UI::View MonitorPluginHost::build() {
    const double now = wallClock_();
    // The countdown's once-a-second refresh lives exactly as long as the line is shown.
    const auto& prompt = model_->savePrompt();
    const bool counting = prompt && MonitorPluginView::countdown(*prompt, now).has_value();
    // Started only when there is none, as each tick leads back to this function and would
    // otherwise add another timer. Reaching 0 s does not stop it: countdown still returns a line
    // then, until the prompt changes or its popup appears.
    if (counting && !countdownTimer_) {
        countdownTimer_ = loop_.scheduleRepeating(1.0, [this] { view_.setNeedsDisplay(); });
    } else if (!counting && countdownTimer_) {
        countdownTimer_->invalidate();
        // Cleared as well as invalidated, because the test above takes a null pointer to mean that
        // the next countdown needs a new timer.
        countdownTimer_.reset();
    }
    return MonitorPluginView::body(*model_, now, Kaldro::BuildSettings::version);
}

}  // namespace KALDROMonitorAU
