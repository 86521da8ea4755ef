/*
 * Checks what the panel says and does for a given model, from the connection status to the footer.
 * Tables pair a model with the expected result of a view function, and Laid then lays the model
 * out to see what is drawn. Buttons are tested through the layout as well: a test finds the
 * title's text, asks for the action at a point just inside its frame and calls it, and a callback
 * on the model records what arrived. The models come from the fixture, and the time is passed in,
 * so no test waits for a clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "PanelModelFixture.h"
#include "Platform/ui/Layout.h"

namespace KALDROMonitorAU {
namespace {

using namespace PanelFixture;
namespace View = MonitorPluginView;
namespace S = PanelStyle;
using Platform::UI::Placed;
using Kind = MonitorPanelModel::SavePromptState::Kind;

// The name equals the computer's name that model() sets, so it cannot tell the two apart. The
// footer test uses another name for that reason.
const Advertising advertised{Advertising::Advertised{"Studio"}};

// The panel laid out for `model`, with the texts and labels tests look for.
struct Laid {
    // The order of these members matters: they are built as declared, and the engine is handed the
    // text engine, so text has to come first.
    Platform::UI::TextEngine text;
    Platform::UI::LayoutEngine engine{text};
    Placed root;
    explicit Laid(const MonitorPanelModel& model, double now = 1000) {
        root = engine.layout(View::body(model, now, "1.2"), {S::width, S::height});
    }
    bool has(const std::string& string) const { return root.findText(string) != nullptr; }
    std::vector<Placed> panels() const {
        std::vector<Placed> found;
        root.forEach([&](const Placed& p) {
            if (p.kind == Placed::Kind::shape && p.cornerRadius == 8) found.push_back(p);
        });
        return found;
    }
    std::optional<std::string> labelOf(const std::string& string) const {
        std::optional<std::string> label;
        // Looks for a labelled accessibility node that has the string among its texts. If several
        // enclose it, the last one visited wins, and with none the result stays empty.
        root.forEach([&](const Placed& p) {
            if (p.kind == Placed::Kind::accessibility && p.accessibilityLabel) {
                for (const auto* t : p.texts()) {
                    if (t->string == string) label = p.accessibilityLabel;
                }
            }
        });
        return label;
    }
};

// The mixed models fix which status wins: standby beats a connected phone (row 1), and a connected
// phone beats one awaiting confirmation (row 2). Of the failure codes here, -65570 alone asks for
// permission, while -65548 and 0 share a word.
TEST(MonitorPluginView, TheConnectionStatusTable) {
    using L = Listener;
    struct Case {
        // Serves just to name the case in a failure's trace, so several models may share a row.
        int row;
        MonitorPanelModel model;
        View::Status status;
    };
    const Case cases[] = {
        {1, model(listening(), advertised, {connected("A")}, true), {"控え", S::muted}},
        {2, model(listening(), advertised, {connected("A"), awaiting("B", "123456")}),
         {"接続中", S::cyan}},
        {3, model(listening(), advertised, {awaiting("B", "123456")}), {"確認待ち", S::yellow}},
        {4, model({L::Waiting{"POSIX 50"}}, advertised), {"待ち受けできません", S::red}},
        {4, model({L::Failed{"POSIX 48"}}, advertised), {"待ち受けできません", S::red}},
        {5, model({L::Stopped{}}, advertised), {"準備中", S::muted60}},
        {5, model({L::Starting{}}, advertised), {"準備中", S::muted60}},
        {6, model({L::LocalNetworkDenied{}}, advertised), {"許可が必要です", S::red}},
        {7, model(listening(), advertised), {"待機中", S::accent}},
        {8, model(listening(), {Advertising::Failed{-65570}}), {"許可が必要です", S::red}},
        {9, model(listening(), {Advertising::Failed{-65548}}), {"知らせられません", S::red}},
        {9, model(listening(), {Advertising::Failed{0}}), {"知らせられません", S::red}},
        {10, model(listening(), {Advertising::WaitingForApp{true}}), {"準備中", S::muted60}},
        {10, model(listening(), {Advertising::Idle{}}), {"準備中", S::muted60}},
        {10, model(listening(), {Advertising::Registering{}}), {"準備中", S::muted60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(View::status(c.model), c.status);
        // The function's answer could be right without the panel using it, so the word is looked
        // up in the layout as well.
        const Laid laid(c.model);
        const auto* word = laid.root.findText(c.status.word);
        ASSERT_NE(word, nullptr);
    }
}

// The rows do not line up with those of the status table. A failure with 0 has its own text here,
// although its status word is the same as for -65548, and an app that could not be launched is
// told apart from one still starting.
TEST(MonitorPluginView, TheConnectionDetailTable) {
    using L = Listener;
    struct Case {
        int row;
        MonitorPanelModel model;
        std::string detail;
    };
    // Shared by two causes: the listener being denied, and advertising that failed with -65570.
    const std::string local =
        "システム設定 → プライバシーとセキュリティ → ローカルネットワーク で KALDRO をオンにしてください";
    // An empty name and an unset one differ. connected("") stores an empty name, so the list ends
    // in "Aki、", while awaiting("") leaves the name unset and the sentence speaks of an iPhone.
    const Case cases[] = {
        {1, model(listening(), advertised, {connected("A")}, true),
         "この Mac のほかの KALDRO Monitor に音が来ているため、こちらは送りません（音が来ると自動で切り替わります）"},
        {2, model(listening(), advertised, {connected("Aki"), connected("")}), "Aki、"},
        {3, model(listening(), advertised, {awaiting("Ren", "123456")}), "Ren が接続を求めています"},
        {3, model(listening(), advertised, {awaiting("", "123456")}), "iPhone が接続を求めています"},
        {4, model({L::Waiting{"POSIX 50"}}, advertised), "ネットワークを確認してください（POSIX 50）"},
        {4, model({L::Failed{"DNS -65563"}}, advertised),
         "ネットワークを確認してください（DNS -65563）"},
        {5, model({L::Starting{}}, advertised),
         "Logic がこのプラグインを動かし始めると、待ち受けを始めます"},
        {6, model({L::LocalNetworkDenied{}}, advertised), local},
        {7, model(listening(), advertised), "iPhone で KALDRO を開くと、自動でつながります"},
        {8, model(listening(), {Advertising::Failed{-65570}}), local},
        {9, model(listening(), {Advertising::Failed{0}}),
         "KALDRO との受け渡しができません（署名の設定を確認してください）"},
        {10, model(listening(), {Advertising::Failed{-65548}}),
         "iPhone に知らせられません（DNS -65548）"},
        {11, model(listening(), {Advertising::Registering{}}),
         "iPhone から見えるように準備しています"},
        {11, model(listening(), {Advertising::Idle{}}), "iPhone から見えるように準備しています"},
        {12, model(listening(), {Advertising::WaitingForApp{true}}),
         "Mac の KALDRO を起動できませんでした。KALDRO を開いてください（iPhone への知らせは KALDRO が出します）"},
        {13, model(listening(), {Advertising::WaitingForApp{false}}),
         "Mac の KALDRO を起動しています（iPhone への知らせは KALDRO が出します）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        if (c.row == 2) {
            // The second phone has an empty name: it is shown as it is.
            EXPECT_EQ(View::detail(c.model), c.detail);
        } else {
            EXPECT_EQ(View::detail(c.model), c.detail);
            EXPECT_TRUE(Laid(c.model).has(c.detail));
        }
    }
    auto unnamed = model(listening(), advertised, {connected("Aki")});
    // connected() stores a name even when it is empty, so it has to be cleared by hand to get a
    // phone without one. setLink() then replaces the phones given before, which is why Aki appears
    // once in the result.
    auto anonymous = connected("");
    anonymous.info.peerName.reset();
    unnamed.setLink({listening(), {connected("Aki"), anonymous}});
    EXPECT_EQ(View::detail(unnamed), "Aki、iPhone");
}

TEST(MonitorPluginView, TheLaunchButtonOnlyWhenTheLaunchFailedAndNoPhoneIsConnected) {
    int launches = 0;
    auto failed = model(listening(), {Advertising::WaitingForApp{true}});
    // The callback is set before the layout is made, because the action called below comes out of
    // that layout.
    failed.onLaunchApp = [&] { ++launches; };
    Laid laid(failed);
    const auto* button = laid.root.findText("KALDRO を開く");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->color, S::accent);
    // The point lies 2 in from the corner of the title's text, so the button is hit by way of its
    // title.
    const auto action = Platform::UI::LayoutEngine::actionAt(
        laid.root, {button->frame.x + 2, button->frame.y + 2});
    ASSERT_TRUE(action);
    action();
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(Laid(model(listening(), {Advertising::WaitingForApp{false}})).has("KALDRO を開く"));
    EXPECT_FALSE(Laid(model(listening(), {Advertising::WaitingForApp{true}}, {connected("A")}))
                     .has("KALDRO を開く"));
}

// Standby decides before the phones do: the second case has a connected phone and still reads 控え.
// The symbol is not a text, so the tree is searched for its name instead.
TEST(MonitorPluginView, TheSendingHeadlineAndFormatFacts) {
    struct Case {
        MonitorPanelModel model;
        View::Headline headline;
        const char* symbol;
    };
    const Case cases[] = {
        {model(listening(), advertised, {connected("A")}),
         {"iPhone へ送信中", S::cyan, "Logic の Stereo Out の音を、そのまま送っています"},
         "dot.radiowaves.left.and.right"},
        {model(listening(), advertised, {connected("A")}, true),
         {"控え（送りません）", S::text, "iPhone がつながると、自動で送ります"}, "pause.circle"},
        {model(listening(), advertised, {}, true),
         {"控え（送りません）", S::text, "iPhone がつながると、自動で送ります"}, "pause.circle"},
        {model(listening(), advertised),
         {"送信待ち", S::text, "iPhone がつながると、自動で送ります"}, "pause.circle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headline.headline);
        EXPECT_EQ(View::headline(c.model), c.headline);
        const Laid laid(c.model);
        const auto* headline = laid.root.findText(c.headline.headline);
        ASSERT_NE(headline, nullptr);
        EXPECT_EQ(headline->color, c.headline.color);
        bool symbolShown = false;
        laid.root.forEach([&](const Placed& p) {
            symbolShown = symbolShown || (p.kind == Placed::Kind::symbol && p.symbolName == c.symbol);
        });
        EXPECT_TRUE(symbolShown);
    }
    // Rates show in kHz with at most one decimal and no trailing zero: 48000 gives "48 kHz", and
    // 22050 goes from 22.05 to "22.1 kHz". An unknown rate is a dash.
    const std::pair<std::optional<double>, const char*> rates[] = {
        {std::nullopt, "—"}, {44100, "44.1 kHz"}, {48000, "48 kHz"}, {88200, "88.2 kHz"},
        {96000, "96 kHz"},   {192000, "192 kHz"}, {22050, "22.1 kHz"}};
    for (const auto& [rate, text] : rates) EXPECT_EQ(View::sampleRateText(rate), text);
    // The round trip shows in whole milliseconds, so the 7.4 given here becomes "7 ms".
    auto facts = model(listening(), advertised, {connected("A", 7.4)});
    facts.setSampleRate(44100);
    facts.setIsFloat32(false);
    const Laid laid(facts);
    EXPECT_TRUE(laid.has("44.1 kHz"));
    EXPECT_TRUE(laid.has("—"));
    EXPECT_TRUE(laid.has("7 ms"));
}

TEST(MonitorPluginView, APendingCodeIsShownInTwoHalvesAndReadWhole) {
    std::vector<std::pair<Platform::UUID, bool>> answers;
    // Kept in a variable because awaiting() draws a new random id on each call, and the answers
    // have to carry this one.
    const auto ren = awaiting("Ren", "123456");
    auto pairing = model(listening(), advertised, {connected("Aki"), ren});
    pairing.onConfirm = [&](const Platform::UUID& id, bool accepted) {
        answers.emplace_back(id, accepted);
    };
    const Laid laid(pairing);
    EXPECT_EQ(View::status(pairing).word, "接続中") << "a connected phone comes first";
    // The six digits are split for the eye, while the accessibility label keeps them together so
    // that they are read as one code.
    const auto* code = laid.root.findText("123 456");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->color, S::cyan);
    EXPECT_EQ(code->font.size, 28);
    EXPECT_EQ(laid.labelOf("123 456"), "確認の番号 123456");
    EXPECT_TRUE(laid.has("iPhone と同じ番号ですか？"));
    for (const auto& [title, accepted] : {std::pair{"一致", true}, std::pair{"一致しない", false}}) {
        const auto* button = laid.root.findText(title);
        ASSERT_NE(button, nullptr);
        Platform::UI::LayoutEngine::actionAt(laid.root, {button->frame.x + 1, button->frame.y + 1})();
        // The newest entry belongs to the button just pressed, and both the phone's id and the
        // verdict have to match.
        EXPECT_EQ(answers.back(), std::pair(ren.id, accepted));
    }
    // Splitting applies to the six-digit code; these codes of four and eight digits pass through
    // unchanged.
    EXPECT_EQ(View::codeText("1234"), "1234");
    EXPECT_EQ(View::codeText("12345678"), "12345678");
    EXPECT_TRUE(Laid(model(listening(), advertised, {awaiting("", "1234")})).has("1234"));
}

TEST(MonitorPluginView, ThreePhonesListTwoAndCountThree) {
    std::vector<Platform::UUID> dropped;
    // The second phone is the one whose key was not saved, so the yellow warning below is due to
    // it.
    auto three = model(listening(), advertised,
                       {connected("Aki"), connected("Ren", std::nullopt, true), connected("Sora")});
    three.onDisconnect = [&](const Platform::UUID& id) { dropped.push_back(id); };
    const Laid laid(three);
    EXPECT_TRUE(laid.has("Aki"));
    EXPECT_TRUE(laid.has("Ren"));
    EXPECT_FALSE(laid.has("Sora")) << "the pairing panel lists the first two";
    // The detail line and the count cover all three phones, though the list stops at two.
    EXPECT_EQ(View::detail(three), "Aki、Ren、Sora");
    EXPECT_TRUE(laid.has("3"));
    EXPECT_TRUE(laid.has("鍵を保存できませんでした。次回も番号の確認が要ります。"));
    EXPECT_EQ(laid.root.findText("鍵を保存できませんでした。次回も番号の確認が要ります。")->color,
              S::yellow);
    const auto texts = laid.root.texts();
    std::vector<const Placed*> disconnects;
    for (const auto* t : texts) {
        if (t->string == "切断") disconnects.push_back(t);
    }
    ASSERT_EQ(disconnects.size(), 2u);
    // Presses the second of the two buttons and expects the second phone's id, so a button tied to
    // the wrong row would show.
    Platform::UI::LayoutEngine::actionAt(laid.root, {disconnects[1]->frame.x + 1,
                                                     disconnects[1]->frame.y + 1})();
    EXPECT_EQ(dropped, std::vector{three.link().peers[1].id});
    EXPECT_TRUE(laid.has("次回からは番号なしで自動でつながります。"));
}

// The prompt's kind chooses both the sentence and the buttons. The title 保存して送信 stands for two
// actions: saveNow when the song is edited or declined, send when a question is pending.
TEST(MonitorPluginView, TheSavePanelByKind) {
    using Action = MonitorPanelModel::SaveAction;
    struct Case {
        Kind kind;
        bool recording;
        std::vector<std::string> texts;
        std::vector<std::pair<std::string, Action>> buttons;
    };
    const Case cases[] = {
        {Kind::none, false, {"Logic の前面に、共同プロジェクトの曲がありません"}, {}},
        {Kind::clean, false, {"変更はありません", "note"}, {}},
        {Kind::edited, false, {"保存していない変更があります"}, {{"保存して送信", Action::saveNow}}},
        {Kind::declined, false, {"まだ送っていない変更があります"}, {{"保存して送信", Action::saveNow}}},
        {Kind::pending, false, {"この変更を保存して送りますか？"},
         {{"保存して送信", Action::send}, {"送らない", Action::dontSend}}},
        {Kind::pending, true, {"録音を保存して送りますか？", "あと 7 秒で確認"},
         {{"保存して送信", Action::send}, {"送らない", Action::dontSend}}},
        {Kind::off, false, {"確認はオフです（⌘S で保存すると送られます）"}, {}},
    };
    // No prompt has been set on this model, which is not the same as Kind::none: the panel then
    // says that the app is not running.
    EXPECT_TRUE(Laid(model(listening(), advertised)).has("Mac の KALDRO が動いていません"));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        auto m = model(listening(), advertised);
        std::vector<Action> answered;
        m.onSaveAnswer = [&](Action action) { answered.push_back(action); };
        MonitorPanelModel::SavePromptState prompt;
        prompt.kind = c.kind;
        prompt.song = "Song";
        prompt.note = "note";
        prompt.isRecording = c.recording;
        // 997 + 10 - 1000 leaves 7 seconds. The times are set for each kind, but a countdown is
        // expected just for the pending recording.
        prompt.pendingSince = 997;
        prompt.grace = 10;
        m.setSavePrompt(prompt);
        const Laid laid(m, 1000);
        EXPECT_TRUE(laid.has("Song"));
        for (const auto& t : c.texts) EXPECT_TRUE(laid.has(t)) << t;
        for (const auto& [title, action] : c.buttons) {
            const auto* button = laid.root.findText(title);
            ASSERT_NE(button, nullptr) << title;
            Platform::UI::LayoutEngine::actionAt(laid.root, {button->frame.x + 1, button->frame.y + 1})();
            EXPECT_EQ(answered.back(), action);
        }
    }
}

// The seconds left are pendingSince + grace - now. At 100.5 the 9.5 left read as 10, at 109.2 the
// 0.8 left read as 1, and at 500 the result of -390 is held at 0.
TEST(MonitorPluginView, TheCountdownNeverGoesBelowZero) {
    MonitorPanelModel::SavePromptState prompt;
    prompt.kind = Kind::pending;
    prompt.isRecording = true;
    prompt.pendingSince = 100;
    prompt.grace = 10;
    struct Case {
        double now;
        double grace;
        bool lock;
        std::optional<std::string> text;
    };
    // The extreme cases guard the conversion to an integer, which C++ leaves undefined for a
    // double that is out of range or not a number. 1e300 ends at the largest signed 64-bit value
    // and NaN at 0.
    const double huge = 1e300;
    const Case cases[] = {
        {100, 10, false, "あと 10 秒で確認"},
        {100.5, 10, false, "あと 10 秒で確認"},
        {109.2, 10, false, "あと 1 秒で確認"},
        {110, 10, false, "あと 0 秒で確認"},
        {500, 10, false, "あと 0 秒で確認"},
        {100, 10, true, "ロックしたリージョンだけ確認なしで送信（あと 10 秒）"},
        {100, 5e12, false, "あと 5000000000000 秒で確認"},
        {100, huge, false, "あと 9223372036854775807 秒で確認"},
        {100, std::numeric_limits<double>::quiet_NaN(), false, "あと 0 秒で確認"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        prompt.grace = c.grace;
        prompt.lockAutoSend = c.lock;
        EXPECT_EQ(View::countdown(prompt, c.now), c.text);
    }
    // Three reasons for having no countdown are tried one at a time, each put back before the
    // next: a popup already shown, no recording, and no start time.
    prompt.grace = 10;
    prompt.popupShown = true;
    EXPECT_EQ(View::countdown(prompt, 100), std::nullopt);
    prompt.popupShown = false;
    prompt.isRecording = false;
    EXPECT_EQ(View::countdown(prompt, 100), std::nullopt);
    prompt.isRecording = true;
    prompt.pendingSince.reset();
    EXPECT_EQ(View::countdown(prompt, 100), std::nullopt);
}

TEST(MonitorPluginView, TheMeterLightsSegmentsAboveEachTop) {
    // The counts fit forty steps of 1.5 dB from -60 to 0, each lit once the level is above its
    // lower edge. At -1.5 the last one stays dark, at -60 they all do, and -59.9 lights one.
    // Levels above 0 find no more to light.
    const auto lit = [](double level) {
        int count = 0;
        for (int i = 0; i < 40; ++i) count += View::segmentLit(i, level);
        return count;
    };
    EXPECT_EQ(lit(-1.5), 39);
    EXPECT_EQ(lit(-60), 0);
    EXPECT_EQ(lit(-59.9), 1);
    EXPECT_EQ(lit(0.5), 40);
    EXPECT_EQ(lit(6), 40);
    // The colour follows from the segment's index and not from the level. 32, 6 and 2 add up to
    // the forty, so no segment has a fourth colour.
    int green = 0, yellow = 0, red = 0;
    for (int i = 0; i < 40; ++i) {
        const auto color = View::segmentColor(i);
        green += color == S::green;
        yellow += color == S::yellow;
        red += color == S::red;
    }
    EXPECT_EQ(green, 32);
    EXPECT_EQ(yellow, 6);
    EXPECT_EQ(red, 2);
}

TEST(MonitorPluginView, TheFooterShowsTheAdvertisedNameElseTheComputers) {
    // The advertised name can differ from the computer's, as "Studio (2)" does here. With no name
    // reported, or nothing advertised yet, the footer falls back to "Studio", the name model()
    // gives the computer.
    EXPECT_TRUE(Laid(model(listening(), {Advertising::Advertised{"Studio (2)"}})).has("この Mac: Studio (2)"));
    EXPECT_TRUE(Laid(model(listening(), {Advertising::Advertised{std::nullopt}})).has("この Mac: Studio"));
    EXPECT_TRUE(Laid(model(listening(), {Advertising::Idle{}})).has("この Mac: Studio"));
}

}  // namespace
}  // namespace KALDROMonitorAU
