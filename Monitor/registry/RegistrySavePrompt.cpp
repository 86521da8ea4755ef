/*
 * Stores the save prompt's state and the answers to it as JSON files under a directory the caller
 * names. The state is a single file that is replaced as a whole, while each answer has a file of
 * its own, named by its id, and all answers are taken in one pass, oldest first. Enum values are
 * stored as text through the two name tables. A record that is absent, malformed or too old reads
 * as no record, measured against the time the caller passes in.
 */
#include <algorithm>

#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/RegistryFiles.h"

namespace Monitor::MonitorRegistry {

using namespace JSONFields;
using Files::json;

namespace {

// The position in the table is the enum's integer value, for writing and for reading, so the order
// must follow the enum's declaration: value 2 is written as "edited", and "edited" reads back as
// 2. Changing a text makes files holding the old one undecodable.
constexpr const char* kindNames[] = {"none", "clean", "edited", "declined", "pending", "off"};
constexpr const char* actionNames[] = {"send", "dontSend", "saveNow"};

template <class Enum, std::size_t N>
Enum fromName(const char* const (&names)[N], const std::string& text) {
    const auto found =
        std::find_if(std::begin(names), std::end(names), [&](const char* n) { return text == n; });
    // Checked before the cast, since an unlisted text leaves found at the end and would become N,
    // one past the last named value.
    if (found == std::end(names)) fail("unknown value");
    return static_cast<Enum>(found - std::begin(names));
}

json encode(const SavePromptState& r) {
    json o = json::object();
    put(o, "kind", std::string(kindNames[static_cast<int>(r.kind)]));
    put(o, "song", r.song);
    put(o, "isRecording", r.isRecording);
    put(o, "pendingSince", r.pendingSince);
    put(o, "grace", r.grace);
    put(o, "popupShown", r.popupShown);
    put(o, "lockAutoSend", r.lockAutoSend);
    put(o, "note", r.note);
    put(o, "updatedAt", r.updatedAt);
    return o;
}

std::optional<SavePromptState> decodePrompt(const json& o) {
    try {
        SavePromptState r;
        r.kind = fromName<SavePromptState::Kind>(kindNames, required<std::string>(o, "kind"));
        r.song = optional<std::string>(o, "song");
        r.isRecording = required<bool>(o, "isRecording");
        r.pendingSince = optional<double>(o, "pendingSince");
        r.grace = required<double>(o, "grace");
        r.popupShown = required<bool>(o, "popupShown");
        r.lockAutoSend = required<bool>(o, "lockAutoSend");
        r.note = optional<std::string>(o, "note");
        r.updatedAt = required<double>(o, "updatedAt");
        return r;
    } catch (const ReadFailure&) {
        // One failed field discards the whole record, so callers never see a partly filled state.
        return std::nullopt;
    }
}

std::optional<SaveAnswer> decodeAnswer(const json& o) {
    try {
        SaveAnswer r;
        r.id = required<Platform::UUID>(o, "id");
        r.action = fromName<SaveAnswer::Action>(actionNames, required<std::string>(o, "action"));
        r.createdAt = required<double>(o, "createdAt");
        return r;
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

}  // namespace

bool SavePromptState::sameContent(const SavePromptState& other) const {
    auto a = *this;
    // Levelling the timestamps on a copy lets the full comparison ignore updatedAt alone.
    a.updatedAt = other.updatedAt;
    return a == other;
}

WriteResult writeSavePrompt(const SavePromptState& state, const Path& directory) {
    return Files::writeEncoded({directory}, "savePrompt.json", [&] { return encode(state); });
}

std::optional<SavePromptState> readSavePrompt(const Path& directory, double now) {
    const auto contents = Files::readJSON({directory}, "savePrompt.json");
    if (!contents) return std::nullopt;
    auto state = decodePrompt(*contents);
    // A stale state counts as absent, but its file stays on disk.
    if (!state || !Files::isFresh(state->updatedAt, now, savePromptMaxAge)) return std::nullopt;
    return state;
}

WriteResult writeSaveAnswer(const SaveAnswer& answer, const Path& directory) {
    return Files::writeEncoded({directory, "saveAnswers"}, answer.id.uuidString() + ".json", [&] {
        json o = json::object();
        put(o, "id", answer.id);
        put(o, "action", std::string(actionNames[static_cast<int>(answer.action)]));
        put(o, "createdAt", answer.createdAt);
        return o;
    });
}

std::vector<SaveAnswer> takeSaveAnswers(const Path& directory, double now) {
    std::vector<SaveAnswer> kept;
    Files::takeEach({directory, "saveAnswers"},
                    [&](const std::string& stem, const std::optional<json>& contents) {
                        if (!contents) return;
                        auto answer = decodeAnswer(*contents);
                        // The file name must repeat the id inside, spelled as writeSaveAnswer
                        // spells it, so a renamed or copied answer is dropped.
                        if (!answer || stem != answer->id.uuidString() ||
                            !Files::isFresh(answer->createdAt, now, savePromptMaxAge)) {
                            return;
                        }
                        kept.push_back(*answer);
                    });
    // Creation times 5, 3, 5 come out as 3, 5, 5, and the two equal ones keep the order they were
    // taken in.
    std::stable_sort(kept.begin(), kept.end(), [](const SaveAnswer& a, const SaveAnswer& b) {
        return a.createdAt < b.createdAt;
    });
    return kept;
}

}  // namespace Monitor::MonitorRegistry
