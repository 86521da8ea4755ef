/*
 * Exercises a registry that keeps its state as JSON files in a shared directory, by writing
 * through its functions or planting raw text and then comparing files, errors and values read
 * back. Tests that touch the disk make their own temporary directory, so they can run in any
 * order. The current time is passed in as a number, which makes ages exact and spares the tests
 * from waiting. The standby, recording and cycling rules are checked on instances held in memory,
 * without files. One test runs the fake companion to show both sides of the exchange meeting
 * through the same directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "FakeCompanion.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "TemporaryDirectory.h"

namespace Registry = Monitor::MonitorRegistry;
using Registry::Instance;
using TestSupport::TemporaryDirectory;

namespace {

// The quarter second is exact in binary, so the value prints as 1765000000.25 and half a second
// less as 1764999999.75, which the byte comparisons below rely on.
constexpr double t0 = 1765000000.25;

// The ID goes in unchecked, so tests can also build instances that write must refuse. Optional
// fields stay unset unless a test sets them, and a port of 0 gives an instance that readers leave
// out.
Instance instance(std::string id, double updatedAt = t0, std::uint16_t port = 50000) {
    Instance r;
    r.instanceID = std::move(id);
    r.deviceID = "mac-1";
    r.deviceName = "Studio";
    r.port = port;
    r.updatedAt = updatedAt;
    return r;
}

// Keeps the order of the input, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<Instance>& instances) {
    std::vector<std::string> out;
    for (const auto& i : instances) out.push_back(i.instanceID);
    return out;
}

}  // namespace

TEST(Registry, DirectoryAndNames) {
    EXPECT_TRUE(Registry::appGroupID().ends_with(".kaldro"));
    ::setenv("KALDRO_MONITOR_CONTAINER", "/tmp/shared-container", 1);
    // The variable names the container, and "Monitor" is added below it. It is unset right after
    // this check because the environment belongs to the whole process and would redirect later
    // lookups.
    EXPECT_EQ(Registry::defaultDirectory(), std::filesystem::path("/tmp/shared-container/Monitor"));
    ::unsetenv("KALDRO_MONITOR_CONTAINER");
    const auto fallback = Registry::defaultDirectory();
    // Must stop the test on failure, since the next lines look inside the optional.
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->filename(), "Monitor");
    EXPECT_EQ(fallback->parent_path().filename(), Registry::appGroupID());

    // The hash is pinned to exact text because it becomes part of track overview file names, as in
    // e71fa2190541574b-t3.json for project "abc" and track 3. Changing the algorithm would leave
    // files already on disk unfound.
    EXPECT_EQ(Registry::projectHash(std::string("abc")), "e71fa2190541574b");
    // A missing project still gets a fixed hash instead of an error, so callers need no separate
    // path for it.
    EXPECT_EQ(Registry::projectHash(std::nullopt), "cbf29ce484222325");
    EXPECT_EQ(Registry::projectHash(std::string("")), "cbf29ce484222325");
}

TEST(Registry, SafeNames) {
    // The length limit is tried on both sides, 64 bytes passing and 65 failing. The accented
    // letter and the foreign digit are there because a check by Unicode or locale class would let
    // them in, while names here must be plain ASCII. Dots and slashes are refused, so a name
    // cannot climb out of its directory.
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true},
        {"a_b", false},
        {"a.b", false},
        {"caf\xC3\xA9", false},
        {"a b", false},
        {"../x", false},
        {"\xD9\xA3", false},  // an Arabic-Indic digit
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(Registry::isSafeName(name), safe) << name;
}

// The refusal must come before any work on disk, so the directory is examined after the loop as
// well as the error inside it.
TEST(Registry, WritingInstancesRefusesUnsafeNames) {
    const TemporaryDirectory dir;
    for (const auto& id :
         {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string("\xC3\xA9")}) {
        const auto written = Registry::write(instance(id), dir.path());
        // Has to be an assertion that ends the test, because there is no error to read from a
        // successful write.
        ASSERT_FALSE(written) << id;
        EXPECT_EQ(written.error(), Registry::WriteError::unsafeName(id))
            << written.error().description();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "instances"));
    // The longest allowed name is the control: the same directory accepts it, so the refusals
    // above were about the names and not the place.
    ASSERT_TRUE(Registry::write(instance(std::string(64, 'a')), dir.path()));
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / "instances" / (std::string(64, 'a') + ".json")));
}

// Each writer's refusals, as its caller sees them: the name it would not use, the value it
// could not encode, or the errno and path the file system gave.
TEST(Registry, WriteErrorsTellTheCasesApart) {
    using Error = Registry::WriteError;
    const TemporaryDirectory dir;
    const auto& d = dir.path();
    TestSupport::writeText(d / "plain-file", "x");
    const auto underFile = d / "plain-file" / "Monitor";  // can never be a directory
    // Directories now sit where the files should go. The parent exists, so the write gets as far
    // as the file itself and fails with EISDIR, unlike the cases under plain-file, which fail with
    // ENOTDIR on the directory.
    std::filesystem::create_directories(d / "taken" / "song.json");
    std::filesystem::create_directories(d / "taken" / "instances" / "A-1.json");
    // JSON has no form for NaN or infinity, so a writer has to refuse them or it would produce a
    // file that no reader can parse.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The field's name goes in front, giving for example "lastRenderAt: a number is NaN or
    // infinite", so the message says which field to look at.
    const std::string nanText = ": a number is NaN or infinite";

    auto nanRender = instance("A-1");
    nanRender.lastRenderAt = nan;
    auto notUTF8 = instance("A-1");
    // The byte 0xFF never occurs in UTF-8, so this text cannot be encoded whatever surrounds it.
    notUTF8.deviceName = "\xFF";
    // Peaks and rms have equal lengths, so the track and the bin width are what decide whether the
    // result can be written.
    auto trackOverview = [](std::optional<std::int64_t> track, double binSeconds) {
        Monitor::Overview o;
        o.projectName = "P";
        o.track = track;
        o.binSeconds = binSeconds;
        o.peaks = {1, 2};
        o.rms = {1, 1};
        return o;
    };
    const Monitor::TransportCommand play{
        Platform::UUID::random(), Monitor::TransportCommand::Action::play, {}, {}, {}, {}};
    // Shares its ID with play, which does no harm because the writes using either are refused
    // before a file exists.
    auto nanSeek = play;
    nanSeek.action = Monitor::TransportCommand::Action::seek;
    nanSeek.seconds = nan;
    Registry::SavePromptState prompt;
    prompt.grace = infinity;
    // Valid in itself, so the case that uses it can fail only because of its path.
    const Registry::AdvertiserStatus advertiser{t0, {}, std::nullopt, std::nullopt, {}};
    const auto hashP = Registry::projectHash("P");

    // The write is kept as a function so that it runs in the loop, next to its check. The lambdas
    // capture locals by reference, which is sound because the table is used up before those locals
    // go away.
    struct Case {
        const char* name;
        std::function<Registry::WriteResult()> write;
        Error expected;
    };
    // An invalid track overview is reported as an unsafe name, built from the hash, "-t" and the
    // track: "-t3" for track 3 and a bare "-t" without one. File system errors carry the path that
    // failed, which is the subdirectory for commands and results but the given directory itself
    // for the advertiser, whose file lies directly in it. Those cases use underFile or taken,
    // never d itself, or the checks for missing directories after the loop would fail.
    const Case cases[] = {
        {"unsafe instance ID", [&] { return Registry::write(instance("a_b"), d); },
         Error::unsafeName("a_b")},
        {"track overview without a track",
         [&] { return Registry::writeTrackOverview(trackOverview({}, 0.5), d); },
         Error::unsafeName(hashP + "-t")},
        {"invalid track overview",
         [&] { return Registry::writeTrackOverview(trackOverview(3, 0.001), d); },
         Error::unsafeName(hashP + "-t3")},
        {"NaN in an instance", [&] { return Registry::write(nanRender, d); },
         Error::encoding("lastRenderAt" + nanText)},
        {"text not UTF-8", [&] { return Registry::write(notUTF8, d); },
         Error::encoding("text is not UTF-8")},
        {"infinite song time", [&] { return Registry::writeSong({}, d, infinity); },
         Error::encoding("updatedAt" + nanText)},
        {"NaN command time", [&] { return Registry::writeCommand(play, d, nan); },
         Error::encoding("createdAt" + nanText)},
        {"NaN inside a command", [&] { return Registry::writeCommand(nanSeek, d, t0); },
         Error::encoding("seconds" + nanText)},
        {"infinite grace", [&] { return Registry::writeSavePrompt(prompt, d); },
         Error::encoding("grace" + nanText)},
        {"NaN answer time",
         [&] {
             // An answer carries its own time, whereas a command gets its time as an argument of
             // the write, so the NaN goes inside the value here.
             return Registry::writeSaveAnswer({play.id, Registry::SaveAnswer::Action::send, nan},
                                              d);
         },
         Error::encoding("createdAt" + nanText)},
        {"NaN overview bins", [&] { return Registry::writeOverview(trackOverview({}, nan), d); },
         Error::encoding("binSeconds" + nanText)},
        {"commands under a file", [&] { return Registry::writeCommand(play, underFile, t0); },
         Error::fileSystem(ENOTDIR, underFile / "commands")},
        {"advertiser under a file",
         [&] { return Registry::writeAdvertiser(advertiser, underFile); },
         Error::fileSystem(ENOTDIR, underFile)},
        {"results under a file",
         [&] {
             return Registry::writeResult({play.id, Monitor::TransportResult::Outcome::done},
                                          underFile);
         },
         Error::fileSystem(ENOTDIR, underFile / "results")},
        {"song.json is a directory", [&] { return Registry::writeSong({}, d / "taken", t0); },
         Error::fileSystem(EISDIR, d / "taken" / "song.json")},
        {"instance file is a directory",
         [&] { return Registry::write(instance("A-1"), d / "taken"); },
         Error::fileSystem(EISDIR, d / "taken" / "instances" / "A-1.json")},
    };
    for (const auto& c : cases) {
        const auto written = c.write();
        ASSERT_FALSE(written) << c.name;
        // Compares the whole error, so the right kind with the wrong field, errno or path still
        // fails.
        EXPECT_EQ(written.error(), c.expected) << c.name << ": " << written.error().description();
    }
    // Refused before anything was written, text that is not UTF-8 included: no directory was
    // made for them.
    EXPECT_FALSE(std::filesystem::exists(d / "instances"));
    EXPECT_FALSE(std::filesystem::exists(d / "trackOverviews"));
    EXPECT_FALSE(std::filesystem::exists(d / "commands"));
    EXPECT_FALSE(std::filesystem::exists(d / "saveAnswers"));
}

TEST(Registry, WriteErrorDescriptions) {
    using Error = Registry::WriteError;
    // The text reads like the call that makes the error, with the name in quotes.
    EXPECT_EQ(Error::unsafeName("a_b").description(), R"(unsafeName("a_b"))");
    EXPECT_EQ(Error::encoding("grace: a number is NaN or infinite").description(),
              R"(encoding("grace: a number is NaN or infinite"))");
    // The number and wording of an errno differ between platforms, so the expected text is built
    // from the running system's own values.
    EXPECT_EQ(Error::fileSystem(ENOTDIR, "/x/commands").description(),
              "fileSystem(errno " + std::to_string(ENOTDIR) + ": " + std::strerror(ENOTDIR) +
                  R"(, "/x/commands"))");
    // Equality covers the kind and not just the text, and in the next line the errno and not just
    // the path.
    EXPECT_NE(Error::unsafeName("x"), Error::encoding("x"));
    EXPECT_NE(Error::fileSystem(ENOTDIR, "/x"), Error::fileSystem(EISDIR, "/x"));
}

TEST(Registry, InstanceFilesFollowTheConventions) {
    const TemporaryDirectory dir;
    // B-1 is written before A-1, so the list read at the end shows that results are ordered and
    // not returned in the order of writing.
    auto full = instance("B-1");
    full.lastRenderAt = t0 - 0.5;
    full.standby = true;
    full.isCycling = false;
    full.isRecording = true;
    full.audioPort = 50001;
    ASSERT_TRUE(Registry::write(full, dir.path()));
    // The comparison is byte for byte: keys in alphabetical order, no spaces, and protocolVersion
    // written although the test never sets it. Renaming or adding a field changes this text, and
    // with it what other readers of the file see.
    EXPECT_EQ(TestSupport::readText(dir.path() / "instances" / "B-1.json"),
              R"({"audioPort":50001,"deviceID":"mac-1","deviceName":"Studio","instanceID":"B-1",)"
              R"("isCycling":false,)"
              R"("isRecording":true,"lastRenderAt":1764999999.75,"port":50000,"protocolVersion":6,)"
              R"("standby":true,"updatedAt":1765000000.25})");
    auto plain = instance("A-1");
    plain.standby = false;  // written only as true
    ASSERT_TRUE(Registry::write(plain, dir.path()));
    EXPECT_EQ(TestSupport::readText(dir.path() / "instances" / "A-1.json").find("standby"),
              std::string::npos);
    // A false standby leaves no key in the file, so it comes back as unset. The expected value has
    // to be reset to match, or the comparison below would fail on false against no value.
    plain.standby.reset();
    EXPECT_EQ(Registry::readInstances(dir.path(), t0), (std::vector<Instance>{plain, full}));
}

TEST(Registry, ReadingInstancesSkipsWhatDoesNotFit) {
    const TemporaryDirectory dir;
    const auto instances = dir.path() / "instances";
    // The window is 6 seconds in both directions. An age of exactly 6 is kept and 6.5 is dropped,
    // while 3 seconds ahead is kept and 7 ahead is dropped, which leaves room for clocks that
    // disagree a little.
    ASSERT_TRUE(Registry::write(instance("fresh-6s", t0 - 6), dir.path()));
    ASSERT_TRUE(Registry::write(instance("stale", t0 - 6.5), dir.path()));
    ASSERT_TRUE(Registry::write(instance("future", t0 + 3), dir.path()));
    ASSERT_TRUE(Registry::write(instance("far-future", t0 + 7), dir.path()));
    // Port 0 can be written but is left out on reading, since nobody could connect to it.
    ASSERT_TRUE(Registry::write(instance("no-port", t0, 0), dir.path()));
    ASSERT_TRUE(Registry::write(instance("other"), dir.path()));
    std::filesystem::rename(instances / "other.json", instances / "renamed.json");  // ID ≠ name
    // Sound content under a name with a space, and below under the wrong extension. If either were
    // read, "future" would show up more than once.
    TestSupport::writeText(instances / "has space.json",
                           TestSupport::readText(instances / "future.json"));
    TestSupport::writeText(instances / "future.txt",
                           TestSupport::readText(instances / "future.json"));
    // The port is text here and no conversion is tried; the file counts as unreadable.
    TestSupport::writeText(instances / "broken.json", R"({"instanceID":"broken","port":"1"})");
    TestSupport::writeText(
        instances / "null-port.json",
        R"({"instanceID":"null-port","deviceID":"m","deviceName":"n","port":null,"protocolVersion":6,"updatedAt":1765000000})");
    // One more than a 16-bit port can hold, so a careless narrowing would turn it into 0. The time
    // is a quarter second before t0, so age is not what keeps this file out.
    TestSupport::writeText(
        instances / "big-port.json",
        R"({"instanceID":"big-port","deviceID":"m","deviceName":"n","port":65536,"protocolVersion":6,"updatedAt":1765000000})");
    // Two of the planted files survive, in order of ID. One bad file must not hide the good ones
    // beside it.
    EXPECT_EQ(ids(Registry::readInstances(dir.path(), t0)),
              (std::vector<std::string>{"fresh-6s", "future"}));
    // Nothing is deleted by reading.
    EXPECT_TRUE(std::filesystem::exists(instances / "renamed.json"));
    EXPECT_TRUE(std::filesystem::exists(instances / "no-port.json"));
    EXPECT_TRUE(std::filesystem::exists(instances / "stale.json"));

    // Withdraws the instance by deleting its file. Repeating the call is harmless, so a caller
    // need not know whether the file is still there.
    Registry::remove("future", dir.path());
    Registry::remove("future", dir.path());              // already gone: fine
    // Joined to the directory without a check, this ID would lead back to stale.json and delete
    // it, which is why that file is looked for next.
    Registry::remove("../instances/stale", dir.path());  // unsafe: nothing happens
    EXPECT_TRUE(std::filesystem::exists(instances / "stale.json"));
    // The copies made above still hold the ID "future", yet neither brings the removed instance
    // back.
    EXPECT_EQ(ids(Registry::readInstances(dir.path(), t0)), (std::vector<std::string>{"fresh-6s"}));
    EXPECT_TRUE(Registry::readInstances(dir.path() / "missing", t0).empty());
}

// An instance stands by when it has not rendered within the last 5 seconds and another active one
// on the same device has rendered within the last 3.
TEST(Registry, StandBy) {
    // The instances keep an updatedAt near 1765000000, far from this clock, and still produce
    // standby, so the decision goes by lastRenderAt and not by the age of the file.
    const double now = 1000;
    auto me = instance("me");
    auto other = instance("other");
    // Takes its instance by value, so me and other stay untouched and can be the base of many
    // cases.
    auto rendered = [](Instance i, std::optional<double> at) {
        i.lastRenderAt = at;
        return i;
    };
    struct Case {
        const char* name;
        Instance me;
        std::vector<Instance> others;
        bool standBy;
    };
    // Its render 3 seconds ago would count if it were active, so the standby flag alone makes the
    // difference. The one on another Mac is built the same way, with only the device changed.
    auto inStandby = rendered(other, now - 3);
    inStandby.standby = true;
    auto otherMac = rendered(other, now - 3);
    otherMac.deviceID = "mac-2";
    // The limits are tried from both sides: the other's render counts at 3 seconds but not at 3.5,
    // and my own protects me at 4 seconds but not at 6. The "only myself" case puts my own entry
    // in the list, as happens when the list is read from disk, and it must not send me into
    // standby.
    const Case cases[] = {
        {"I rendered 4 s ago", rendered(me, now - 4), {rendered(other, now - 1)}, false},
        {"another rendered 3 s ago", rendered(me, std::nullopt), {rendered(other, now - 3)}, true},
        {"I rendered 6 s ago", rendered(me, now - 6), {rendered(other, now - 2)}, true},
        {"it is in standby", rendered(me, std::nullopt), {inStandby}, false},
        {"it is on another Mac", rendered(me, std::nullopt), {otherMac}, false},
        {"it rendered 3.5 s ago", rendered(me, std::nullopt), {rendered(other, now - 3.5)}, false},
        {"it never rendered", rendered(me, std::nullopt), {rendered(other, std::nullopt)}, false},
        {"only myself", rendered(me, std::nullopt), {rendered(me, now - 1)}, false},
        {"nobody else", rendered(me, std::nullopt), {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Instance::shouldStandBy(c.me, c.others, now, 5, 3), c.standBy) << c.name;
    }
}

// Both answers come from one instance, the active one that rendered last within the window. The
// flags of different instances are never mixed.
TEST(Registry, LiveRecordingAndCycling) {
    const double now = 1000;
    auto live = [&](std::string id, double at, std::optional<bool> recording,
                    std::optional<bool> cycling) {
        auto i = instance(std::move(id));
        i.lastRenderAt = at;
        i.isRecording = recording;
        i.isCycling = cycling;
        return i;
    };
    // Rendered more recently than the rest and has both flags set, so it would win wherever it
    // appears if standby were not ruled out first.
    auto standing = live("standing", now, true, true);
    standing.standby = true;
    EXPECT_EQ(Instance::liveRecording({}, now, 2), std::nullopt);
    EXPECT_EQ(Instance::liveRecording({standing}, now, 2), std::nullopt);
    // Three seconds old against a window of two, so its flags no longer count.
    EXPECT_EQ(Instance::liveRecording({live("old", now - 3, true, true)}, now, 2), std::nullopt);
    const std::vector<Instance> two = {live("a", now - 1, false, true),
                                       live("b", now - 0.5, true, false), standing};
    // Instance b rendered half a second ago and a one second ago, so b decides: recording but not
    // cycling.
    EXPECT_EQ(Instance::liveRecording(two, now, 2), true);
    EXPECT_EQ(Instance::liveCycling(two, now, 2), false);
    const std::vector<Instance> tie = {live("a", now - 1, false, std::nullopt),
                                       live("b", now - 1, true, true)};
    EXPECT_EQ(Instance::liveRecording(tie, now, 2), false);  // the earlier one wins
    // The chosen instance says nothing about cycling, so the answer is unknown. The true held by b
    // must not fill the gap.
    EXPECT_EQ(Instance::liveCycling(tie, now, 2), std::nullopt);
}

TEST(Registry, AdvertiserStatus) {
    const TemporaryDirectory dir;
    const auto app = dir.path() / "Companion.app";
    // The bundle has to exist on disk, because lastAppURL returns a path only when it ends in .app
    // and is really there.
    std::filesystem::create_directories(app);
    Registry::AdvertiserStatus status;
    status.updatedAt = t0;
    // Entries are keyed by instance ID. A registered one carries the name it was given, a failed
    // one an error code in its place.
    status.entries["A-1"] = {Registry::AdvertiserStatus::State::registered, "Studio", std::nullopt};
    status.entries["B-2"] = {Registry::AdvertiserStatus::State::failed, std::nullopt, -65548};
    status.appPath = app.string();
    status.webAddress = "http://192.168.1.20:8770/";
    status.trouble = {"no DNS-SD on this machine: phones cannot find the plug-in"};
    ASSERT_TRUE(Registry::writeAdvertiser(status, dir.path()));
    // A status is good for 5 seconds inclusive, and at 5.1 it reads as absent.
    EXPECT_EQ(Registry::readAdvertiser(dir.path(), t0 + 5), status);
    EXPECT_FALSE(Registry::readAdvertiser(dir.path(), t0 + 5.1));
    EXPECT_EQ(Registry::lastAppURL(dir.path()), app);  // regardless of age

    for (const auto& path :
         {(dir.path() / "Companion").string(), (dir.path() / "Missing.app").string()}) {
        status.appPath = path;
        ASSERT_TRUE(Registry::writeAdvertiser(status, dir.path()));
        EXPECT_FALSE(Registry::lastAppURL(dir.path())) << path;
    }
    // One entry with an unknown state discards the whole status. The next file has the same time
    // and no entries and is read, so the state is what caused it.
    TestSupport::writeText(dir.path() / "advertiser.json",
                           R"({"updatedAt":1765000000,"entries":{"A":{"state":"waiting"}}})");
    EXPECT_FALSE(Registry::readAdvertiser(dir.path(), 1765000000));
    TestSupport::writeText(dir.path() / "advertiser.json",
                           R"({"updatedAt":1765000000,"entries":{}})");
    EXPECT_TRUE(Registry::readAdvertiser(dir.path(), 1765000000));
    // Trouble is only said: lines that are not text never cost the status.
    TestSupport::writeText(dir.path() / "advertiser.json",
                           R"({"updatedAt":1765000000,"entries":{},"trouble":["a",7,null,"b"]})");
    // The number and the null are dropped and the two strings keep their order.
    EXPECT_EQ(Registry::readAdvertiser(dir.path(), 1765000000)->trouble,
              (std::vector<std::string>{"a", "b"}));
    TestSupport::writeText(dir.path() / "advertiser.json",
                           R"({"updatedAt":1765000000,"entries":{},"trouble":"disk full"})");
    // Text where a list is expected gives no trouble lines, but the status itself still arrives.
    EXPECT_TRUE(Registry::readAdvertiser(dir.path(), 1765000000)->trouble.empty());
}

// One poll reads the instance files and publishes the advertiser status, which is then read back
// the way the plug-in side would.
TEST(FakeCompanion, AdvertisesTheCurrentInstances) {
    const TemporaryDirectory dir;
    double now = t0;
    // The clock is captured by reference, so a test can move time forward by assigning to now.
    TestSupport::FakeCompanion companion(dir.path(), [&] { return now; });
    ASSERT_TRUE(Registry::write(instance("A-1"), dir.path()));
    ASSERT_TRUE(Registry::write(instance("B-2", t0 - 10), dir.path()));  // stale: not advertised
    companion.poll();
    const auto status = Registry::readAdvertiser(dir.path(), now);
    ASSERT_TRUE(status);
    // Ends the test on a wrong count, before the lookups by ID that would throw for a missing
    // entry.
    ASSERT_EQ(status->entries.size(), 1u);
    EXPECT_EQ(status->entries.at("A-1").state, Registry::AdvertiserStatus::State::registered);
    EXPECT_EQ(status->entries.at("A-1").name, "Studio");
}

// Opening a FIFO for reading normally waits until somebody opens it for writing, so a reader that
// does not look at the file type would hang this test instead of failing it.
TEST(Registry, ReadersSkipWhatIsNotARegularFile) {
    const TemporaryDirectory dir;
    std::filesystem::create_directories(dir.path() / "instances");
    // A FIFO under a file's name must not block the reader.
    ASSERT_EQ(::mkfifo((dir.path() / "instances" / "A-1.json").c_str(), 0600), 0);
    // The song is opened by its fixed name and not found through a listing, so this covers a
    // second way of reaching a file.
    ASSERT_EQ(::mkfifo((dir.path() / "song.json").c_str(), 0600), 0);
    EXPECT_TRUE(Registry::readInstances(dir.path(), t0).empty());
    EXPECT_FALSE(Registry::readSong(dir.path(), t0));
}
