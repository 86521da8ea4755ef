#pragma once

// Shared by the registry's .cpp files: whole-file JSON reads and writes, freshness and the
// mailbox discipline.

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/MonitorRegistry.h"

namespace Monitor::MonitorRegistry::Files {

using nlohmann::json;

// |now − time| ≤ maxAge: records dated up to maxAge ahead count too.
inline bool isFresh(double time, double now, double maxAge) {
    return std::fabs(now - time) <= maxAge;
}

// Makes `directory` (with parents) and replaces `directory/name` with the compact text of
// `value`; text that is not UTF-8 is an encoding error, and then nothing is created.
WriteResult writeJSON(const Path& directory, const std::string& name, const json& value);

// writeJSON of what `encode` builds; a value it cannot write (it throws WriteFailure) is an
// encoding error, and then nothing is created.
template <class Encode>
WriteResult writeEncoded(const Path& directory, const std::string& name, Encode&& encode) {
    json value;
    try {
        value = std::forward<Encode>(encode)();
    } catch (const JSONFields::WriteFailure& failure) {
        return tl::unexpected(WriteError::encoding(failure.description));
    }
    return writeJSON(directory, name, value);
}

// A control record's JSON form, for use inside writeEncoded.
template <class Record>
json recordJSON(const Record& record) {
    auto encoded = ControlJSON::toJSON(record);
    if (!encoded) throw JSONFields::WriteFailure{encoded.error().description};
    return std::move(*encoded);
}

// The file's JSON object; absent if it cannot be read or parsed or is not an object.
std::optional<json> readJSON(const Path& file);

// Mailbox discipline: every name ending in ".json" in `directory` is read, given to `take`
// (with its stem) and deleted, whatever `take` makes of it; other names are left alone.
void takeEach(const Path& directory,
              const std::function<void(const std::string& stem, const std::optional<json>&)>& take);

}  // namespace Monitor::MonitorRegistry::Files
