#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "Monitor/control/ControlRecords.h"
#include "Monitor/control/Overview.h"
#include "Platform/foundation/UUID.h"

// The file exchange between the plug-in instances and the companion desktop application: one
// directory in a container both share, every piece of shared state one small JSON file in it,
// written whole and atomically by one side and polled by the other (docs/registry.md).
//
// Stateless: every operation takes the directory and, where freshness matters, the current
// time (seconds since 1970). Writers return their errors; readers never fail and treat any
// defect as an absent record. Files are one compact JSON object, keys sorted, times as
// doubles, UUIDs upper case, optional keys omitted (missing or null read as absent), unknown
// keys ignored.
namespace Monitor::MonitorRegistry {

using Path = std::filesystem::path;

// Why a writer wrote nothing: the record cannot be given a file name, a value in it cannot be
// encoded, or the file system refused the directory or the file.
struct WriteError {
    enum class Case { unsafeName, encoding, fileSystem };
    Case kind = Case::fileSystem;
    std::string text;     // unsafeName: the name refused; encoding: what could not be encoded
    int errorNumber = 0;  // fileSystem: the errno
    Path path;            // fileSystem: the directory or file involved

    static WriteError unsafeName(std::string name);
    static WriteError encoding(std::string what);
    static WriteError fileSystem(int errorNumber, Path path);

    // unsafeName("a_b"), encoding("grace: a number is NaN or infinite") or
    // fileSystem(errno 20: Not a directory, "/…/commands").
    std::string description() const;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

using WriteResult = tl::expected<void, WriteError>;

inline constexpr double instanceMaxAge = 6;
inline constexpr double advertiserMaxAge = 5;
inline constexpr double commandMaxAge = 5;
inline constexpr double songMaxAge = 30;
inline constexpr std::size_t maxTrackOverviewFiles = 96;
inline constexpr double savePromptMaxAge = 5;

// Team identifier + "." + identifier prefix + ".kaldro".
std::string appGroupID();
// "Monitor" in the group's container, or the directory named by KALDRO_MONITOR_CONTAINER;
// absent when there is no container.
std::optional<Path> defaultDirectory();

// Non-empty, at most 64 characters of A–Z, a–z, 0–9 and "-".
bool isSafeName(std::string_view name);

// Whether this user may use the directory: missing (the writers make it, 0700), or this user's
// and not a link. Every operation refuses one that is not: writers fail with EACCES (ELOOP for
// a link), readers find nothing, removers touch nothing.
bool isUsable(const Path& directory);

// Instances and advertiser status ------------------------------------------------------

struct Instance {
    std::string instanceID;
    std::string deviceID;
    std::string deviceName;
    std::uint16_t port = 0;  // 0: not listening
    // The audio sender's UDP port on this computer, while it runs: where the companion's web
    // relay sends a page's datagrams. Readers that do not know it ignore it.
    std::optional<std::uint16_t> audioPort;
    std::int64_t protocolVersion = 6;
    double updatedAt = 0;
    std::optional<double> lastRenderAt;
    std::optional<bool> standby;  // written only as true
    std::optional<bool> isCycling;
    std::optional<bool> isRecording;

    // Whether `me` should stand by because another instance of the same Mac is active.
    static bool shouldStandBy(const Instance& me, const std::vector<Instance>& others, double now,
                              double myIdle, double othersActive);
    // What the most recently rendering live instance reports; absent when none is live.
    static std::optional<bool> liveRecording(const std::vector<Instance>& instances, double now,
                                             double within);
    static std::optional<bool> liveCycling(const std::vector<Instance>& instances, double now,
                                           double within);

    friend bool operator==(const Instance&, const Instance&) = default;
};

WriteResult write(const Instance& instance, const Path& directory);
void remove(std::string_view instanceID, const Path& directory);
std::vector<Instance> readInstances(const Path& directory, double now);

struct AdvertiserStatus {
    enum class State { registering, registered, failed };
    struct Entry {
        State state = State::registering;
        std::optional<std::string> name;
        std::optional<std::int32_t> errorCode;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    double updatedAt = 0;
    std::map<std::string, Entry> entries;  // by instance ID
    std::optional<std::string> appPath;
    // Where phones open the listening page ("http://…/"), while the companion serves it.
    std::optional<std::string> webAddress;
    // What keeps the companion from doing its work right now, one line each ("trouble"; absent
    // when empty). Lines that are not text are passed over when read.
    std::vector<std::string> trouble;

    friend bool operator==(const AdvertiserStatus&, const AdvertiserStatus&) = default;
};

WriteResult writeAdvertiser(const AdvertiserStatus& status, const Path& directory);
std::optional<AdvertiserStatus> readAdvertiser(const Path& directory, double now);
// Where the companion application last ran, if that ".app" still exists; no freshness test.
std::optional<Path> lastAppURL(const Path& directory);

// Command and result mailboxes -----------------------------------------------------------

struct CommandFile {
    TransportCommand command;
    double createdAt = 0;
    friend bool operator==(const CommandFile&, const CommandFile&) = default;
};

WriteResult writeCommand(const TransportCommand& command, const Path& directory, double now);
// Every command file is examined once and deleted; the fresh, valid, well-named ones come
// back oldest first.
std::vector<TransportCommand> takeCommands(const Path& directory, double now);
WriteResult writeResult(const TransportResult& result, const Path& directory);
std::optional<TransportResult> takeResult(const Platform::UUID& id, const Path& directory);
// The companion's side: a result nobody took. Never fails.
void removeResult(const Platform::UUID& id, const Path& directory);

// Song, overview and track overview files ---------------------------------------------

struct SongFile {
    SongInfo song;
    double updatedAt = 0;
    friend bool operator==(const SongFile&, const SongFile&) = default;
};

WriteResult writeSong(const SongInfo& song, const Path& directory, double now);
// The companion's side: the song file, once no song is open. Never fails.
void removeSong(const Path& directory);
std::optional<SongInfo> readSong(const Path& directory, double now);
WriteResult writeOverview(const Overview& overview, const Path& directory);
std::optional<double> overviewModified(const Path& directory);
std::optional<Overview> readOverview(const Path& directory);
// Refused as unsafeName (with the name's stem as far as it can be made) when the overview has
// no track or fails isValid: the file name is made from the record.
WriteResult writeTrackOverview(const Overview& overview, const Path& directory);
std::vector<Overview> readTrackOverviews(const Path& directory,
                                         const std::optional<std::string>& project);
void removeTrackOverviews(const Path& directory, const std::optional<std::string>& project);
std::optional<double> trackOverviewsModified(const Path& directory);

// FNV-1a 64-bit of the project name's UTF-8 bytes (empty when absent), 16 hex digits.
std::string projectHash(const std::optional<std::string>& projectName);

// Save prompt and save answers -------------------------------------------------------------

struct SavePromptState {
    enum class Kind { none, clean, edited, declined, pending, off };

    Kind kind = Kind::none;
    std::optional<std::string> song;
    bool isRecording = false;
    std::optional<double> pendingSince;
    double grace = 0;
    bool popupShown = false;
    bool lockAutoSend = false;
    std::optional<std::string> note;
    double updatedAt = 0;

    // Equal in every field but `updatedAt`.
    bool sameContent(const SavePromptState& other) const;
    friend bool operator==(const SavePromptState&, const SavePromptState&) = default;
};

struct SaveAnswer {
    enum class Action { send, dontSend, saveNow };

    Platform::UUID id;
    Action action = Action::send;
    double createdAt = 0;
    friend bool operator==(const SaveAnswer&, const SaveAnswer&) = default;
};

WriteResult writeSavePrompt(const SavePromptState& state, const Path& directory);
std::optional<SavePromptState> readSavePrompt(const Path& directory, double now);
WriteResult writeSaveAnswer(const SaveAnswer& answer, const Path& directory);
std::vector<SaveAnswer> takeSaveAnswers(const Path& directory, double now);

}  // namespace Monitor::MonitorRegistry
