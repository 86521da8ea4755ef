#pragma once

// Shared by the registry's .cpp files: whole-file JSON reads and writes, freshness and the
// mailbox discipline. Other users may be able to write near the registry, so every file is
// reached through directories held open that are this user's, and no link found in them is
// followed.

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/foundation/FileSystem.h"

namespace Monitor::MonitorRegistry::Files {

using nlohmann::json;

// |now − time| ≤ maxAge: records dated up to maxAge ahead count too.
inline bool isFresh(double time, double now, double maxAge) {
    return std::fabs(now - time) <= maxAge;
}

// Where a file lives: the registry directory, or the subdirectory `sub` of it.
struct Where {
    const Path& registry;
    std::string_view sub = {};
};

// The place, if it exists, is a directory reached without following a link, and is this
// user's.
std::optional<Platform::FileSystem::Directory> open(const Where& where);
// The same, made (0700, with the registry's missing parents) if it is missing.
tl::expected<Platform::FileSystem::Directory, WriteError> make(const Where& where);

// Makes the place and replaces `name` there with the compact text of `value`; text that is not
// UTF-8 is an encoding error, and then nothing is created.
WriteResult writeJSON(const Where& where, const std::string& name, const json& value);

// writeJSON of what `encode` builds; a value it cannot write (it throws WriteFailure) is an
// encoding error, and then nothing is created.
template <class Encode>
WriteResult writeEncoded(const Where& where, const std::string& name, Encode&& encode) {
    json value;
    try {
        value = std::forward<Encode>(encode)();
    } catch (const JSONFields::WriteFailure& failure) {
        return tl::unexpected(WriteError::encoding(failure.description));
    }
    return writeJSON(where, name, value);
}

// A control record's JSON form, for use inside writeEncoded.
template <class Record>
json recordJSON(const Record& record) {
    auto encoded = ControlJSON::toJSON(record);
    if (!encoded) throw JSONFields::WriteFailure{encoded.error().description};
    return std::move(*encoded);
}

// The JSON object in text; absent if it does not parse or is not an object.
std::optional<json> parseObject(const std::optional<std::string>& text);
// The file's JSON object; absent if it cannot be read or parsed or is not an object.
std::optional<json> readJSON(const Where& where, const std::string& name);
std::optional<json> readJSON(const Platform::FileSystem::Directory& directory,
                             const std::string& name);

// Mailbox discipline: every name ending in ".json" in the place is read, given to `take`
// (with its stem) and deleted, whatever `take` makes of it; other names are left alone.
void takeEach(const Where& where,
              const std::function<void(const std::string& stem, const std::optional<json>&)>& take);

}  // namespace Monitor::MonitorRegistry::Files
