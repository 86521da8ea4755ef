/*
 * Covers the save prompt, a single file that is overwritten as its state changes, and the answers
 * to it, which are separate files taken once in order of time. A prompt is believed only for a
 * short while after its updatedAt, so a companion that has stopped does not leave an old question
 * standing. The last test feeds damaged files to the readers of several kinds of file and expects
 * the same result as for no file at all.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FakeCompanion.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;
using Registry::SaveAnswer;
using Registry::SavePromptState;
using TestSupport::TemporaryDirectory;

namespace {
constexpr double t0 = 1765000000;

// Returns equal values on each call, so tests can change one field of a copy and compare it with a
// fresh prompt.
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
    // Five seconds after the update the prompt is still current, and at six it reads as absent.
    EXPECT_EQ(Registry::readSavePrompt(dir.path(), t0 + 5), prompt());
    EXPECT_FALSE(Registry::readSavePrompt(dir.path(), t0 + 6));
    // The time is fresh and the other fields are sound, so the unknown kind is what makes the file
    // unreadable.
    TestSupport::writeText(
        dir.path() / "savePrompt.json",
        R"({"kind":"later","isRecording":false,"grace":1,"popupShown":false,"lockAutoSend":false,"updatedAt":1765000000})");
    EXPECT_FALSE(Registry::readSavePrompt(dir.path(), t0));
    // A null for an optional field and a key nobody knows are both accepted, so a writer that adds
    // fields does not break this reader.
    TestSupport::writeText(
        dir.path() / "savePrompt.json",
        R"({"kind":"clean","isRecording":false,"grace":1,"popupShown":false,"lockAutoSend":false,"updatedAt":1765000000,"note":null,"extra":1})");
    EXPECT_TRUE(Registry::readSavePrompt(dir.path(), t0));
}

// Content leaves out updatedAt, since a prompt rewritten just to stay fresh has not changed for
// whoever looks at it.
TEST(RegistrySavePrompt, SameContent) {
    auto rewritten = prompt();
    rewritten.updatedAt = t0 + 2;
    EXPECT_TRUE(prompt().sameContent(rewritten));
    auto longer = prompt();
    longer.grace = 30.5;
    EXPECT_FALSE(prompt().sameContent(longer));
    auto started = prompt();
    started.pendingSince.reset();
    // Tried in both directions, because a comparison that looks at the field only when its own
    // side has one would miss the difference one way round.
    EXPECT_FALSE(prompt().sameContent(started));
    EXPECT_FALSE(started.sameContent(prompt()));
}

TEST(RegistrySavePrompt, AnswersAreTakenOnceOldestFirst) {
    const TemporaryDirectory dir;
    const SaveAnswer later{Platform::UUID::random(), SaveAnswer::Action::dontSend, t0 + 1};
    const SaveAnswer earlier{Platform::UUID::random(), SaveAnswer::Action::send, t0};
    // Eleven seconds old when the answers are taken at t0 + 1, so it is dropped.
    const SaveAnswer old{Platform::UUID::random(), SaveAnswer::Action::saveNow, t0 - 10};
    const SaveAnswer misnamed{Platform::UUID::random(), SaveAnswer::Action::saveNow, t0};
    // The later answer is written first, so the order of writing cannot pass for the order of
    // time.
    for (const auto& a : {later, earlier, old, misnamed})
        ASSERT_TRUE(Registry::writeSaveAnswer(a, dir.path()));
    // The new name is a valid UUID but not the one inside the file, so the mismatch alone rules it
    // out.
    std::filesystem::rename(
        dir.path() / "saveAnswers" / (misnamed.id.uuidString() + ".json"),
        dir.path() / "saveAnswers" / (Platform::UUID::random().uuidString() + ".json"));
    EXPECT_EQ(Registry::takeSaveAnswers(dir.path(), t0 + 1),
              (std::vector<SaveAnswer>{earlier, later}));
    EXPECT_TRUE(Registry::takeSaveAnswers(dir.path(), t0 + 1).empty());
    // The old and the misnamed answer were deleted along with the ones returned, so rejected files
    // do not pile up.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "saveAnswers"));
}

TEST(FakeCompanion, PublishesPromptsAndTakesAnswers) {
    const TemporaryDirectory dir;
    double now = t0;
    TestSupport::FakeCompanion companion(dir.path(), [&] { return now; });
    // Writes the prompt straight away, without waiting for a poll, as the read on the next line
    // shows.
    companion.publishSavePrompt(prompt());
    EXPECT_TRUE(Registry::readSavePrompt(dir.path(), now));
    // The answer is stamped with the companion's own clock, so it is fresh when the poll collects
    // it.
    ASSERT_TRUE(Registry::writeSaveAnswer({Platform::UUID::random(), SaveAnswer::Action::send, now},
                                          dir.path()));
    companion.poll();
    ASSERT_EQ(companion.answersTaken().size(), 1u);
    EXPECT_EQ(companion.answersTaken()[0].action, SaveAnswer::Action::send);
}

// Every reader treats a damaged file as no file: truncated, wrong-typed, out of range, in the
// wrong case, or empty.
TEST(RegistryReaders, DamagedFilesReadAsAbsent) {
    const TemporaryDirectory dir;
    const double now = t0;
    const std::string prompt =
        R"({"kind":"pending","isRecording":false,"grace":30,"popupShown":false,"lockAutoSend":false,"updatedAt":1765000000})";
    const std::string song = R"({"song":{"endBar":3},"updatedAt":1765000000})";
    const std::string advertiser =
        R"({"updatedAt":1765000000,"entries":{"A-1":{"state":"registered"}}})";
    const std::string instance =
        R"({"instanceID":"A-1","deviceID":"m","deviceName":"n","port":1,"protocolVersion":6,"updatedAt":1765000000})";
    // Makes five damaged forms of a good text: cut in half, empty, a bare null, an array where an
    // object belongs, and one value replaced. The text to replace must occur in the good form, or
    // replace throws.
    auto variants = [](const std::string& good, const std::string& from, const std::string& to) {
        std::string wrong = good;
        wrong.replace(wrong.find(from), from.size(), to);
        return std::vector<std::string>{good.substr(0, good.size() / 2), "", "null", "[]", wrong};
    };
    struct Kind {
        const char* file;
        std::vector<std::string> damaged;
        std::function<bool()> readsSomething;
    };
    // The replaced values are near misses: a capital letter in a kind or state, a fraction for a
    // whole bar number, and port 70000, which is above the 16-bit limit of 65535.
    const Kind kinds[] = {
        {"savePrompt.json", variants(prompt, R"("kind":"pending")", R"("kind":"Pending")"),
         [&] { return Registry::readSavePrompt(dir.path(), now).has_value(); }},
        {"song.json", variants(song, R"("endBar":3)", R"("endBar":3.5)"),
         [&] { return Registry::readSong(dir.path(), now).has_value(); }},
        {"advertiser.json",
         variants(advertiser, R"("state":"registered")", R"("state":"Registered")"),
         [&] { return Registry::readAdvertiser(dir.path(), now).has_value(); }},
        {"instances/A-1.json", variants(instance, R"("port":1)", R"("port":70000)"),
         [&] { return !Registry::readInstances(dir.path(), now).empty(); }},
    };
    // Matched to kinds by index, so the two tables must keep the same order and length.
    const std::pair<const char*, const std::string*> goods[] = {{"savePrompt.json", &prompt},
                                                                {"song.json", &song},
                                                                {"advertiser.json", &advertiser},
                                                                {"instances/A-1.json", &instance}};
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        // The good form goes first to prove that the path and the time are right. Without that, a
        // reader that finds nothing would pass the checks on damage too.
        TestSupport::writeText(dir.path() / kinds[k].file, *goods[k].second);
        EXPECT_TRUE(kinds[k].readsSomething()) << kinds[k].file;  // the good form reads
        for (const auto& damage : kinds[k].damaged) {
            // Overwrites the same file, so a reader that kept its earlier result would be caught
            // here.
            TestSupport::writeText(dir.path() / kinds[k].file, damage);
            EXPECT_FALSE(kinds[k].readsSomething()) << kinds[k].file << ": " << damage;
        }
    }
}
