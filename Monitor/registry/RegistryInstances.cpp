/*
 * Turns instance records and the advertiser status into JSON and back, and decides from the
 * instances which one is active. Each instance has its own file in "instances", named by its ID,
 * while the advertiser status is a single file in the registry directory itself. Reading passes
 * through a decoder that yields nothing for a defective record, then through a freshness test,
 * except in lastAppURL. The standby and live queries touch no files: they work on a list the
 * caller supplies, with times on the same clock as now.
 */
#include <algorithm>
#include <system_error>

#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/RegistryFiles.h"
#include "Platform/foundation/FileSystem.h"

namespace Monitor::MonitorRegistry {

using namespace JSONFields;
using Files::json;

namespace {

// Indexed by the value of State when writing and searched when reading, so the order must match
// the enum; a changed spelling makes files already written unreadable.
constexpr const char* stateNames[] = {"registering", "registered", "failed"};

json encode(const Instance& r) {
    json o = json::object();
    put(o, "instanceID", r.instanceID);
    put(o, "deviceID", r.deviceID);
    put(o, "deviceName", r.deviceName);
    put(o, "port", r.port);
    put(o, "audioPort", r.audioPort);
    put(o, "protocolVersion", r.protocolVersion);
    put(o, "updatedAt", r.updatedAt);
    put(o, "lastRenderAt", r.lastRenderAt);
    // False and absent are written alike, so a standby of false reads back as absent. Code that
    // tests it therefore compares with true.
    if (r.standby == true) put(o, "standby", true);
    put(o, "isCycling", r.isCycling);
    put(o, "isRecording", r.isRecording);
    return o;
}

// A missing or mistyped required field throws ReadFailure, and the whole record is dropped rather
// than filled with defaults.
std::optional<Instance> decodeInstance(const json& o) {
    try {
        Instance r;
        r.instanceID = required<std::string>(o, "instanceID");
        r.deviceID = required<std::string>(o, "deviceID");
        r.deviceName = required<std::string>(o, "deviceName");
        r.port = required<std::uint16_t>(o, "port");
        r.audioPort = optional<std::uint16_t>(o, "audioPort");
        r.protocolVersion = required<std::int64_t>(o, "protocolVersion");
        r.updatedAt = required<double>(o, "updatedAt");
        r.lastRenderAt = optional<double>(o, "lastRenderAt");
        r.standby = optional<bool>(o, "standby");
        r.isCycling = optional<bool>(o, "isCycling");
        r.isRecording = optional<bool>(o, "isRecording");
        return r;
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

json encode(const AdvertiserStatus& r) {
    json o = json::object();
    put(o, "updatedAt", r.updatedAt);
    json entries = json::object();
    for (const auto& [id, entry] : r.entries) {
        json e = json::object();
        put(e, "state", std::string(stateNames[static_cast<int>(entry.state)]));
        put(e, "name", entry.name);
        put(e, "errorCode", entry.errorCode);
        entries[id] = std::move(e);
    }
    // Written even when empty, because decodeAdvertiser rejects a status without this key.
    o["entries"] = std::move(entries);
    put(o, "appPath", r.appPath);
    put(o, "webAddress", r.webAddress);
    if (!r.trouble.empty()) o["trouble"] = r.trouble;
    return o;
}

std::optional<AdvertiserStatus> decodeAdvertiser(const json& o) {
    try {
        AdvertiserStatus r;
        r.updatedAt = required<double>(o, "updatedAt");
        const json* entries = present(o, "entries");
        // Leaves by exception, so the pointer is not null where it is dereferenced below.
        if (entries == nullptr) fail("missing entries");
        for (const auto& [id, value] : object(*entries, "entries").items()) {
            const auto& e = object(value, "entry");
            AdvertiserStatus::Entry entry;
            const auto state = required<std::string>(e, "state");
            const auto found = std::find(std::begin(stateNames), std::end(stateNames), state);
            // One entry with an unknown state discards the entire status, not just that entry. A
            // new state therefore makes the file unreadable to a reader that lacks it.
            if (found == std::end(stateNames)) fail("unknown state");
            // The position in the table is the enum value: "failed" is found at index 2, which is
            // State::failed.
            entry.state = static_cast<AdvertiserStatus::State>(found - std::begin(stateNames));
            entry.name = optional<std::string>(e, "name");
            entry.errorCode = optional<std::int32_t>(e, "errorCode");
            r.entries.emplace(id, std::move(entry));
        }
        r.appPath = optional<std::string>(o, "appPath");
        r.webAddress = optional<std::string>(o, "webAddress");
        // Treated more leniently than the entries: a value that is not an array is ignored and the
        // rest of the status still counts.
        if (const json* trouble = present(o, "trouble"); trouble && trouble->is_array()) {
            for (const auto& line : *trouble) {
                if (line.is_string()) r.trouble.push_back(line.get<std::string>());
            }
        }
        return r;
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

// An instance that has not reported a render time is not live, nor is one standing by; an absent
// standby counts as active. With now 100 and within 2, a last render at 98.5 is live and one at 97
// is not.
bool isLive(const Instance& instance, double now, double within) {
    return instance.standby != true && instance.lastRenderAt &&
           now - *instance.lastRenderAt <= within;
}

// The live instance that rendered last; on equal times the earlier one in the list.
const Instance* latestLive(const std::vector<Instance>& instances, double now, double within) {
    const Instance* latest = nullptr;
    for (const auto& instance : instances) {
        if (!isLive(instance, now, within)) continue;
        // isLive has already established that lastRenderAt is set, for this instance and for the
        // one held in latest.
        if (latest == nullptr || *instance.lastRenderAt > *latest->lastRenderAt) latest = &instance;
    }
    return latest;
}

}  // namespace

WriteResult write(const Instance& instance, const Path& directory) {
    // The ID becomes the file name, so it is checked before any path is built from it.
    if (!isSafeName(instance.instanceID))
        return tl::unexpected(WriteError::unsafeName(instance.instanceID));
    return Files::writeEncoded({directory, "instances"}, instance.instanceID + ".json",
                               [&] { return encode(instance); });
}

void remove(std::string_view instanceID, const Path& directory) {
    // write refuses such an ID, so there is no file of its making to delete.
    if (!isSafeName(instanceID)) return;
    if (const auto instances = Files::open({directory, "instances"}))
        instances->remove(std::string(instanceID) + ".json");
}

std::vector<Instance> readInstances(const Path& directory, double now) {
    std::vector<Instance> kept;
    const auto instances = Files::open({directory, "instances"});
    if (!instances) return kept;
    const auto entries = instances->list();
    if (!entries) return kept;
    for (const auto& entry : *entries) {
        const auto& name = entry.name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const auto stem = name.substr(0, name.size() - 5);
        if (!isSafeName(stem)) continue;
        const auto contents = Files::readJSON(*instances, name);
        if (!contents) continue;
        auto instance = decodeInstance(*contents);
        // The ID inside must match the file name, so a copy under another name does not list an
        // instance twice. Port 0 means not listening, and such an instance is left out. At now
        // 100, an updatedAt of 94 is still kept and 93 is not. Rejected files stay on disk.
        if (!instance || instance->instanceID != stem || instance->port == 0 ||
            !Files::isFresh(instance->updatedAt, now, instanceMaxAge)) {
            continue;
        }
        kept.push_back(std::move(*instance));
    }
    // Directory order is not fixed; sorting by ID gives successive polls the same order. It also
    // settles ties in latestLive, which keeps the earlier instance in the list.
    std::sort(kept.begin(), kept.end(),
              [](const Instance& a, const Instance& b) { return a.instanceID < b.instanceID; });
    return kept;
}

bool Instance::shouldStandBy(const Instance& me, const std::vector<Instance>& others, double now,
                             double myIdle, double othersActive) {
    // Its own recent rendering decides first: with now 100 and myIdle 3, a last render at 98 keeps
    // this instance active whatever the others do. One that has not rendered yet goes straight on
    // to the others.
    if (me.lastRenderAt && now - *me.lastRenderAt <= myIdle) return false;
    for (const auto& other : others) {
        // The list may contain this instance's own record, which must not make it yield to itself.
        // Instances already standing by are passed over too, so that two of them do not hold each
        // other in standby.
        if (other.instanceID == me.instanceID || other.deviceID != me.deviceID ||
            other.standby == true || !other.lastRenderAt) {
            continue;
        }
        if (now - *other.lastRenderAt <= othersActive) return true;
    }
    return false;
}

std::optional<bool> Instance::liveRecording(const std::vector<Instance>& instances, double now,
                                            double within) {
    const auto* latest = latestLive(instances, now, within);
    // If the latest live instance does not report the value, the answer is absent, even when an
    // older live one does report it.
    return latest ? latest->isRecording : std::nullopt;
}

std::optional<bool> Instance::liveCycling(const std::vector<Instance>& instances, double now,
                                          double within) {
    const auto* latest = latestLive(instances, now, within);
    return latest ? latest->isCycling : std::nullopt;
}

WriteResult writeAdvertiser(const AdvertiserStatus& status, const Path& directory) {
    return Files::writeEncoded({directory}, "advertiser.json", [&] { return encode(status); });
}

std::optional<AdvertiserStatus> readAdvertiser(const Path& directory, double now) {
    const auto contents = Files::readJSON({directory}, "advertiser.json");
    if (!contents) return std::nullopt;
    auto status = decodeAdvertiser(*contents);
    // Stricter than lastAppURL, which accepts the same file at any age because the application's
    // path stays useful after it has quit.
    if (!status || !Files::isFresh(status->updatedAt, now, advertiserMaxAge)) return std::nullopt;
    return status;
}

std::optional<Path> lastAppURL(const Path& directory) {
    const auto contents = Files::readJSON({directory}, "advertiser.json");
    if (!contents) return std::nullopt;
    const auto status = decodeAdvertiser(*contents);
    if (!status || !status->appPath) return std::nullopt;
    // A plain text test on the ending, so a path with a trailing slash, "X.app/", is refused.
    if (!status->appPath->ends_with(".app")) return std::nullopt;
    const Path path(*status->appPath);
    std::error_code error;
    // The overload taking an error code returns false when the path cannot be examined, where the
    // other would throw.
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

}  // namespace Monitor::MonitorRegistry
