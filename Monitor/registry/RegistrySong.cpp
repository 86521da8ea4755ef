/*
 * Keeps the current song, one overview of the whole and one overview per track as JSON files in
 * the registry directory. The song is wrapped with a time and expires, whereas overviews are
 * checked for validity and carry no age limit here. Track overviews share one subdirectory across
 * projects; their names start with a hash of the project, which reading and removal use to find
 * them. Each track write also trims that subdirectory to a fixed number of entries.
 */
#include <algorithm>

#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/JSONFields.h"
#include "Monitor/registry/RegistryFiles.h"
#include "Platform/foundation/FileSystem.h"

namespace Monitor::MonitorRegistry {

using namespace JSONFields;
using Files::json;
namespace FS = Platform::FileSystem;

namespace {

// Shared by both overview readers, so that a record which parses but fails isValid is treated like
// a missing one.
std::optional<Overview> overviewIn(const std::optional<Files::json>& contents) {
    if (!contents) return std::nullopt;
    auto overview = ControlJSON::fromJSON<Overview>(*contents);
    if (!overview || !overview->isValid()) return std::nullopt;
    return std::move(*overview);
}

// The track number follows this prefix, so track 3 is stored as the hash, then "-t3.json".
// Writing, reading and removal must all build names from here, or they stop finding each other's
// files.
std::string trackPrefix(const std::optional<std::string>& project) {
    return projectHash(project) + "-t";
}

}  // namespace

WriteResult writeSong(const SongInfo& song, const Path& directory, double now) {
    return Files::writeEncoded({directory}, "song.json", [&] {
        json o = json::object();
        // The song is nested beside updatedAt so that readSong can judge its age without a field
        // in the song itself.
        o["song"] = Files::recordJSON(song);
        put(o, "updatedAt", now);
        return o;
    });
}

std::optional<SongInfo> readSong(const Path& directory, double now) {
    const auto contents = Files::readJSON({directory}, "song.json");
    if (!contents) return std::nullopt;
    try {
        const auto updatedAt = required<double>(*contents, "updatedAt");
        const json* song = present(*contents, "song");
        // A missing song and an expired one give the same answer; the pointer is tested here
        // because it is dereferenced below.
        if (song == nullptr || !Files::isFresh(updatedAt, now, songMaxAge)) return std::nullopt;
        auto decoded = ControlJSON::fromJSON<SongInfo>(*song);
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

void removeSong(const Path& directory) {
    if (const auto registry = Files::open({directory})) registry->remove("song.json");
}

WriteResult writeOverview(const Overview& overview, const Path& directory) {
    return Files::writeEncoded({directory}, "overview.json",
                               [&] { return Files::recordJSON(overview); });
}

std::optional<double> overviewModified(const Path& directory) {
    const auto registry = Files::open({directory});
    return registry ? registry->modificationTime("overview.json") : std::nullopt;
}

std::optional<Overview> readOverview(const Path& directory) {
    return overviewIn(Files::readJSON({directory}, "overview.json"));
}

WriteResult writeTrackOverview(const Overview& overview, const Path& directory) {
    // The name is made from the record: without a track, or with an invalid record, there is
    // no name to give it.
    auto stem = trackPrefix(overview.projectName);
    if (overview.track) stem += std::to_string(*overview.track);
    // The stem is built before this test so that the error can carry it, even when it lacks a
    // track number.
    if (!overview.track || !overview.isValid()) return tl::unexpected(WriteError::unsafeName(stem));
    const Files::Where where{directory, "trackOverviews"};
    const auto written =
        Files::writeEncoded(where, stem + ".json", [&] { return Files::recordJSON(overview); });
    if (!written) return written;

    const auto tracks = Files::open(where);
    // From here on the overview is already stored, so failing to open or list the directory skips
    // the trimming and still reports success.
    if (!tracks) return {};
    auto entries = tracks->list();
    if (!entries || entries->size() <= maxTrackOverviewFiles) return {};
    // Newest first; an entry without a time is older than any dated one.
    std::stable_sort(entries->begin(), entries->end(), [](const FS::Entry& a, const FS::Entry& b) {
        // Entries dated 10, none and 20 sort as 20, 10, none. Two undated entries compare as
        // equal, which keeps the ordering consistent for the sort.
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    // The limit covers the entries of all projects together. If it were 4 and 6 entries were
    // listed, those at positions 4 and 5, the oldest, would be removed.
    for (std::size_t i = maxTrackOverviewFiles; i < entries->size(); ++i) {
        tracks->remove((*entries)[i].name);
    }
    return {};
}

std::vector<Overview> readTrackOverviews(const Path& directory,
                                         const std::optional<std::string>& project) {
    std::vector<Overview> kept;
    const auto tracks = Files::open({directory, "trackOverviews"});
    if (!tracks) return kept;
    const auto entries = tracks->list();
    if (!entries) return kept;
    const auto prefix = trackPrefix(project);
    for (const auto& entry : *entries) {
        const auto& name = entry.name;
        if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
        auto overview = overviewIn(Files::readJSON(*tracks, name));
        // The name holds only a hash, so the project name in the record decides; an absent project
        // matches only records without one. Requiring a track here is what allows the sort below
        // to dereference it.
        if (!overview || !overview->track || overview->projectName != project) continue;
        kept.push_back(std::move(*overview));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Overview& a, const Overview& b) { return *a.track < *b.track; });
    return kept;
}

void removeTrackOverviews(const Path& directory, const std::optional<std::string>& project) {
    const auto tracks = Files::open({directory, "trackOverviews"});
    if (!tracks) return;
    const auto entries = tracks->list();
    if (!entries) return;
    const auto prefix = trackPrefix(project);
    for (const auto& entry : *entries) {
        // Goes by name alone, without parsing, so unreadable or invalid overviews of the project
        // are removed too.
        if (entry.name.starts_with(prefix)) tracks->remove(entry.name);
    }
}

std::optional<double> trackOverviewsModified(const Path& directory) {
    const auto tracks = Files::open({directory, "trackOverviews"});
    return tracks ? tracks->modificationTime() : std::nullopt;
}

}  // namespace Monitor::MonitorRegistry
