/*
 * Passes commands and results between the two sides as files that are consumed by reading. Each
 * file is named by the UUID of its command or result, which ties the file name to the record
 * inside. Commands are taken all at once and sorted by age; a result is taken singly, by the ID
 * the caller is waiting for. A taken file is deleted whether or not its contents prove usable.
 */
#include <algorithm>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/RegistryFiles.h"
#include "Platform/foundation/FileSystem.h"

namespace Monitor::MonitorRegistry {

using namespace JSONFields;
using Files::json;

namespace {

std::optional<CommandFile> decodeCommandFile(const json& o) {
    try {
        const json* command = present(o, "command");
        if (command == nullptr) fail("missing command");
        auto decoded = ControlJSON::fromJSON<TransportCommand>(*command);
        // Turns the decoder's returned error into the ReadFailure caught below, so a bad command
        // and a bad createdAt end the same way.
        if (!decoded) fail(decoded.error().description);
        return CommandFile{std::move(*decoded), required<double>(o, "createdAt")};
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

}  // namespace

// Writing a command with the same ID again replaces the earlier file if it has not been taken yet.
WriteResult writeCommand(const TransportCommand& command, const Path& directory, double now) {
    return Files::writeEncoded({directory, "commands"}, command.id.uuidString() + ".json", [&] {
        json o = json::object();
        o["command"] = Files::recordJSON(command);
        put(o, "createdAt", now);
        return o;
    });
}

std::vector<TransportCommand> takeCommands(const Path& directory, double now) {
    std::vector<CommandFile> kept;
    Files::takeEach(
        {directory, "commands"}, [&](const std::string& stem, const std::optional<json>& contents) {
            if (!contents) return;
            auto file = decodeCommandFile(*contents);
            // The stem must equal uuidString exactly, letter case included. A command dated 94 and
            // taken at 100 is too old and is dropped; takeEach deletes its file all the same.
            if (!file || !file->command.isValid() || stem != file->command.id.uuidString() ||
                !Files::isFresh(file->createdAt, now, commandMaxAge)) {
                return;
            }
            kept.push_back(std::move(*file));
        });
    // Commands with equal times keep the order in which the directory listed them.
    std::stable_sort(kept.begin(), kept.end(), [](const CommandFile& a, const CommandFile& b) {
        return a.createdAt < b.createdAt;
    });
    std::vector<TransportCommand> commands;
    for (auto& file : kept) commands.push_back(std::move(file.command));
    return commands;
}

WriteResult writeResult(const TransportResult& result, const Path& directory) {
    return Files::writeEncoded({directory, "results"}, result.id.uuidString() + ".json",
                               [&] { return Files::recordJSON(result); });
}

std::optional<TransportResult> takeResult(const Platform::UUID& id, const Path& directory) {
    const auto results = Files::open({directory, "results"});
    if (!results) return std::nullopt;
    const auto name = id.uuidString() + ".json";
    const auto text = results->readFile(name);
    // No result has arrived yet: nothing is deleted and the caller can ask again.
    if (!text) return std::nullopt;
    // Removed before it is parsed, so a malformed result is also gone after one attempt. The text
    // is already in memory.
    results->remove(name);
    const auto parsed = Files::parseObject(text);
    if (!parsed) return std::nullopt;
    auto result = ControlJSON::fromJSON<TransportResult>(*parsed);
    // The ID in the record must agree with the one asked for; the file name alone is not enough.
    if (!result || result->id != id) return std::nullopt;
    return *result;
}

void removeResult(const Platform::UUID& id, const Path& directory) {
    if (const auto results = Files::open({directory, "results"}))
        results->remove(id.uuidString() + ".json");
}

}  // namespace Monitor::MonitorRegistry
