#include <gtest/gtest.h>

#include "FakeCompanion.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;
using Registry::SaveAnswer;
using Registry::SavePromptState;
using TestSupport::TemporaryDirectory;

namespace {
constexpr double t0 = 1765000000;

SavePromptState prompt() {
    SavePromptState s;
    s.kind = SavePromptState::Kind::pending;
    s.song = "Nocturne";
    s.isRecording = true;
    s.pendingSince = t0 - 3;
    s.grace = 30;
    s.popupShown = false;
    s.lockAutoSend = true;
    s.updatedAt = t0;
    return s;
}
}  // namespace

TEST(RegistrySavePrompt, PromptWindowAndKinds) {
    const TemporaryDirectory dir;
    ASSERT_TRUE(Registry::writeSavePrompt(prompt(), dir.path()));
    EXPECT_EQ(Registry::readSavePrompt(dir.path(), t0 + 5), prompt());
    EXPECT_FALSE(Registry::readSavePrompt(dir.path(), t0 + 6));
    TestSupport::writeText(
        dir.path() / "savePrompt.json",
        R"({"kind":"later","isRecording":false,"grace":1,"popupShown":false,"lockAutoSend":false,"updatedAt":1765000000})");
    EXPECT_FALSE(Registry::readSavePrompt(dir.path(), t0));
    TestSupport::writeText(
        dir.path() / "savePrompt.json",
        R"({"kind":"clean","isRecording":false,"grace":1,"popupShown":false,"lockAutoSend":false,"updatedAt":1765000000,"note":null,"extra":1})");
    EXPECT_TRUE(Registry::readSavePrompt(dir.path(), t0));
}

TEST(RegistrySavePrompt, SameContent) {
    auto rewritten = prompt();
    rewritten.updatedAt = t0 + 2;
    EXPECT_TRUE(prompt().sameContent(rewritten));
    auto longer = prompt();
    longer.grace = 30.5;
    EXPECT_FALSE(prompt().sameContent(longer));
    auto started = prompt();
    started.pendingSince.reset();
    EXPECT_FALSE(prompt().sameContent(started));
    EXPECT_FALSE(started.sameContent(prompt()));
}

TEST(RegistrySavePrompt, AnswersAreTakenOnceOldestFirst) {
    const TemporaryDirectory dir;
    const SaveAnswer later{Platform::UUID::random(), SaveAnswer::Action::dontSend, t0 + 1};
    const SaveAnswer earlier{Platform::UUID::random(), SaveAnswer::Action::send, t0};
    const SaveAnswer old{Platform::UUID::random(), SaveAnswer::Action::saveNow, t0 - 10};
    const SaveAnswer misnamed{Platform::UUID::random(), SaveAnswer::Action::saveNow, t0};
    for (const auto& a : {later, earlier, old, misnamed})
        ASSERT_TRUE(Registry::writeSaveAnswer(a, dir.path()));
    std::filesystem::rename(
        dir.path() / "saveAnswers" / (misnamed.id.uuidString() + ".json"),
        dir.path() / "saveAnswers" / (Platform::UUID::random().uuidString() + ".json"));
    EXPECT_EQ(Registry::takeSaveAnswers(dir.path(), t0 + 1),
              (std::vector<SaveAnswer>{earlier, later}));
    EXPECT_TRUE(Registry::takeSaveAnswers(dir.path(), t0 + 1).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "saveAnswers"));
}

TEST(FakeCompanion, PublishesPromptsAndTakesAnswers) {
    const TemporaryDirectory dir;
    double now = t0;
    TestSupport::FakeCompanion companion(dir.path(), [&] { return now; });
    companion.publishSavePrompt(prompt());
    EXPECT_TRUE(Registry::readSavePrompt(dir.path(), now));
    ASSERT_TRUE(Registry::writeSaveAnswer({Platform::UUID::random(), SaveAnswer::Action::send, now},
                                          dir.path()));
    companion.poll();
    ASSERT_EQ(companion.answersTaken().size(), 1u);
    EXPECT_EQ(companion.answersTaken()[0].action, SaveAnswer::Action::send);
}
