// Debian's Ardour, headless on its dummy backend through its Lua session tool: a session with a
// stereo track playing a known WAV at 120 bpm in 4/4, exported with the plug-in first on the
// master bus and without it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "KALDROMonitorAU/MonitorAudioUnit.h"
#include "KaldroBuildSettings.h"
#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/audiounit/AUTestHost.h"
#include "Platform/foundation/WallClock.h"
#include "RealHostFiles.h"
#include "TemporaryDirectory.h"

extern char** environ;

namespace HostTesting {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t frames = 4 * 48000;

// One ardour7-lua run of a script of scripts/ardour. Ardour now and then aborts while it
// cleans up after finishing its work, so a failed run is tried again, up to three times, until
// `done` says the work is there.
Ran ardour(const std::string& script, const std::vector<std::string>& arguments,
           const fs::path& home, const std::function<bool()>& done) {
    std::string line = "ardour7-lua '" KALDRO_SOURCE_DIR "/scripts/ardour/" + script + "'";
    for (const auto& argument : arguments) line += " '" + argument + "'";
    Ran ran;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ran = run(line, home);
        if (done()) return ran;
    }
    return ran;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A home for Ardour and the plug-in: the bundle in ~/.lv2 (Ardour does not read LV2_PATH), the
// export preset, and the known signal as the two mono WAVs the session's track plays.
struct ArdourHome {
    TestSupport::TemporaryDirectory home;
    Wav input = signal(2, frames);

    ArdourHome() {
        fs::create_directories(home.path() / ".lv2");
        fs::create_directory_symlink(KALDRO_LV2_PATH "/kaldro-monitor.lv2",
                                     home.path() / ".lv2" / "kaldro-monitor.lv2");
        const auto presets = home.path() / "config" / "ardour7" / "export";
        fs::create_directories(presets);
        for (const char* file : {"kaldro-float.preset", "kaldro-float.format"}) {
            fs::copy_file(fs::path(KALDRO_SOURCE_DIR "/scripts/ardour") / file, presets / file);
        }
        Wav left{1, {}}, right{1, {}};
        for (std::size_t i = 0; i < frames; ++i) {
            left.samples.push_back(input.samples[2 * i]);
            right.samples.push_back(input.samples[2 * i + 1]);
        }
        writeWav(home.path() / "left.wav", left);
        writeWav(home.path() / "right.wav", right);
    }

    const fs::path& path() const { return home.path(); }

    // The session NAME in a folder of that name, with `uri` on the master bus ("none": none).
    ::testing::AssertionResult makeSession(const std::string& name, const std::string& uri) {
        const auto session = path() / name;
        const auto file = session / (name + ".ardour");
        const auto made = ardour("make-session.lua",
                                 {session.string(), name, uri, (path() / "left.wav").string(),
                                  (path() / "right.wav").string(), std::to_string(frames)},
                                 path(), [&] {
                                     if (contents(file).find("900004") != std::string::npos) {
                                         return true;
                                     }
                                     fs::remove_all(session);
                                     return false;
                                 });
        if (contents(file).find("900004") == std::string::npos) {
            return ::testing::AssertionFailure() << "no session " << name << ":\n" << made.output;
        }
        return ::testing::AssertionSuccess();
    }

    // Ardour's own path flushes denormals to zero (its default FTZ/DAZ); all else stays.
    Wav flushedInput() const {
        auto flushed = input;
        for (auto& sample : flushed.samples) {
            if (std::fpclassify(sample) == FP_SUBNORMAL) sample = 0.0f;
        }
        return flushed;
    }
};

TEST(Ardour, TheMixExportedThroughThePlugInIsBitForBitTheMixWithoutIt) {
    ArdourHome home;
    const struct Mix {
        std::string name, uri;
    } mixes[] = {{"bare", "none"}, {"monitored", Kaldro::LV2::stereoURI}};
    for (const auto& mix : mixes) {
        ASSERT_TRUE(home.makeSession(mix.name, mix.uri));
        const auto session = home.path() / mix.name;
        const auto exported = home.path() / "out" / (mix.name + ".wav");
        const auto ran =
            ardour("export.lua",
                   {session.string(), mix.name, std::to_string(frames),
                    exported.parent_path().string(), mix.name},
                   home.path(), [&] { return readWav(exported).samples.size() == 2 * frames; });
        ASSERT_EQ(readWav(exported).samples.size(), 2 * frames) << ran.output;
    }
    // The plug-in was there, active, on the master bus.
    const auto monitored = contents(home.path() / "monitored" / "monitored.ardour");
    EXPECT_NE(monitored.find(std::string("active=\"1\" user-latency=\"0\" use-user-latency=\"0\" "
                                         "type=\"lv2\" unique-id=\"") +
                             Kaldro::LV2::stereoURI + "\""),
              std::string::npos);
    // The data chunks only: libsndfile stamps a PEAK chunk with the time.
    const auto bare = readWav(home.path() / "out" / "bare.wav");
    EXPECT_TRUE(sameBits(bare, home.flushedInput())) << "Ardour's own path changed the WAV";
    EXPECT_TRUE(sameBits(readWav(home.path() / "out" / "monitored.wav"), bare));
}

// Polls `condition` every 50 ms (it reads files and directories) until it holds; false if it
// still does not after `patience`.
template <class Condition>
bool within(std::chrono::seconds patience, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A program started in the background with this process's environment, its output in a file.
struct Background {
    pid_t pid = 0;
    fs::path log;

    Background(std::vector<std::string> arguments, fs::path output) : log(std::move(output)) {
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            finish(std::chrono::seconds(5));
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The exit code once it has ended within `limit`; else −1.
    int finish(std::chrono::seconds limit) {
        int status = 0;
        const bool ended =
            within(limit, [&] { return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string said() const { return contents(log); }
};

// A sample of the test signal's noise, not one of its peaks, denormals or silence.
bool isNoise(float sample) {
    return std::abs(sample) > 1e-6f && std::abs(sample) < 1.0f;
}

// How a recording follows the mix, from `heardAt` and `mixAt` on: frame for frame, except for
// runs of silence, each inserted, standing in for mix frames, or partly both; at most
// `mostReplaced` mix frames with sound are stood in for in all. Ends where neither holds, or
// where either one ends.
struct Followed {
    std::size_t heardAt = 0, mixAt = 0;
    std::size_t inserted = 0, replaced = 0;
};
Followed follow(const Wav& heard, std::size_t heardAt, const Wav& mix, std::size_t mixAt,
                std::size_t mostReplaced) {
    const auto heardFrames = heard.samples.size() / 2, mixFrames = mix.samples.size() / 2;
    const auto same = [&](std::size_t h, std::size_t m) {
        return heard.samples[2 * h] == mix.samples[2 * m] &&
               heard.samples[2 * h + 1] == mix.samples[2 * m + 1];
    };
    const auto silent = [](const Wav& wav, std::size_t frame) {
        return wav.samples[2 * frame] == 0 && wav.samples[2 * frame + 1] == 0;
    };
    // The heard audio goes on at mix frame `m`: it matches the mix from there until sixteen
    // frames of noise have matched, or the mix ends (peaks and silence repeat in the mix; the
    // noise does not).
    const auto goesOn = [&](std::size_t h, std::size_t m) {
        int noise = 0;
        for (; noise < 16 && m < mixFrames; ++h, ++m) {
            if (h == heardFrames || !same(h, m)) return false;
            if (isNoise(mix.samples[2 * m])) ++noise;
        }
        return true;
    };
    Followed at{heardAt, mixAt};
    while (at.heardAt < heardFrames && at.mixAt < mixFrames) {
        if (same(at.heardAt, at.mixAt)) {
            ++at.heardAt, ++at.mixAt;
            continue;
        }
        auto end = at.heardAt;
        while (end < heardFrames && silent(heard, end)) ++end;
        if (end == at.heardAt) break;  // sound that is not the mix's
        // The fewest mix frames the silence stands in for; those silent themselves are not lost.
        std::optional<std::size_t> on;
        std::size_t lost = 0;
        for (std::size_t skipped = 0; skipped <= end - at.heardAt; ++skipped) {
            if (goesOn(end, at.mixAt + skipped)) {
                on = skipped;
                break;
            }
            if (!silent(mix, at.mixAt + skipped) && at.replaced + ++lost > mostReplaced) break;
        }
        if (!on) break;
        at.replaced += lost;
        at.inserted += end - at.heardAt - *on;
        at.heardAt = end;
        at.mixAt += *on;
    }
    return at;
}

// The plug-in in a session that Ardour plays in real time: kaldro-listen, paired beforehand,
// resumes with its stored keys and hears the mix bit for bit (after Ardour's start ramp) and the
// session's tempo, metre and song positions.
TEST(Ardour, APairedListenerHearsTheMixAndTheSessionsTransport) {
    ArdourHome home;
    ASSERT_TRUE(home.makeSession("played", Kaldro::LV2::stereoURI));
    // The plug-in in Ardour and the one paired here share keys and identity: they read them
    // from the same home.
    const auto at = [&](const char* sub) { return (home.path() / sub).string(); };
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", at("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", at("data").c_str(), 1);
    ::setenv("KALDRO_MONITOR_CONTAINER", at("container").c_str(), 1);
    const auto state = home.path() / "listener";

    {  // Paired once, as at the panel: the test confirms the code.
        auto collaborators = KALDROMonitorAU::MonitorLinkController::Collaborators::production();
        const auto registry = home.path() / "pairing";
        collaborators.registryDirectory = [registry] { return registry; };
        auto made = KALDROMonitorAU::MonitorAudioUnit::make(
            {Platform::kAudioUnitType_Effect, 1, 1, 0, 0},
            Platform::AudioComponentInstantiationOptionsNone, collaborators);
        ASSERT_TRUE(made);
        auto& unit = **made;
        Platform::AUTestHost host(unit);
        host.setLayout(Platform::AUTestHost::stereoNonInterleaved());
        ASSERT_TRUE(host.setFormat(*Platform::AudioFormat::standard(48000, 2)));
        ASSERT_TRUE(host.allocate());
        std::uint16_t port = 0;
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
            const auto snapshot = unit.link().host()->snapshot();
            const auto* listening =
                snapshot.listener.as<Monitor::MonitorHost::ListenerState::Listening>();
            port = listening ? listening->port : 0;
            return port != 0;
        }));
        Background pairing({KALDRO_LISTEN_PATH, "--state", state.string(), "--json", "--yes",
                            "--connect", "127.0.0.1:" + std::to_string(port), "--duration", "1",
                            "--wav", (home.path() / "paired.wav").string()},
                           home.path() / "pairing.log");
        ASSERT_GT(pairing.pid, 0);
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
            const auto pending = unit.link().host()->snapshot().pendingConfirmation();
            if (pending) unit.link().host()->confirm(pending->peer.id, true);
            return pairing.said().find("\"resumed\": false") != std::string::npos;
        })) << pairing.said();
        pairing.finish(std::chrono::seconds(30));
    }

    const auto go = home.path() / "go";
    constexpr double seconds = static_cast<double>(frames) / 48000 + 1;
    Background ardour(
        {"ardour7-lua", KALDRO_SOURCE_DIR "/scripts/ardour/play.lua",
         (home.path() / "played").string(), "played", std::to_string(seconds), go.string()},
        home.path() / "ardour.log");
    ASSERT_GT(ardour.pid, 0);
    // The instance inside Ardour announces its port in the registry.
    std::uint16_t port = 0;
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        for (const auto& instance : Monitor::MonitorRegistry::readInstances(
                 home.path() / "container" / "Monitor", Platform::wallClockNow())) {
            port = instance.port;
        }
        return port != 0;
    })) << ardour.said();
    const auto heard = home.path() / "heard.wav";
    Background listener({KALDRO_LISTEN_PATH, "--state", state.string(), "--json", "--connect",
                         "127.0.0.1:" + std::to_string(port), "--wav", heard.string()},
                        home.path() / "listen.log");
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return listener.said().find("\"packets\"") != std::string::npos;
    })) << listener.said();
    EXPECT_NE(listener.said().find("\"resumed\": true"), std::string::npos) << listener.said();
    std::ofstream(go).put('\n');
    // Once the transport has rolled and stopped again, the listener leaves, then Ardour.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        const auto said = listener.said();
        const auto rolled = said.find("\"playing\": true");
        return rolled != std::string::npos &&
               said.find("\"playing\": false", rolled) != std::string::npos;
    })) << listener.said();
    ::kill(listener.pid, SIGINT);
    EXPECT_EQ(listener.finish(std::chrono::seconds(20)), 0) << listener.said();
    fs::remove(go);
    EXPECT_EQ(ardour.finish(std::chrono::seconds(30)), 0) << ardour.said();

    // The mix, bit for bit, from just after its start to its end. Ardour ramps the first
    // milliseconds in when the transport starts (its declick), which its exports do not.
    const auto expected = home.flushedInput();
    const auto got = readWav(heard);
    ASSERT_EQ(got.channels, 2);
    std::size_t first = 0;
    while (first < got.samples.size() / 2 && got.samples[2 * first] == 0) ++first;
    constexpr std::size_t ramp = 4800;
    first += ramp;
    // Aligned on a frame of noise: peaks, flushed denormals and silence repeat in the signal.
    while (first < got.samples.size() / 2 && !isNoise(got.samples[2 * first])) ++first;
    ASSERT_LT(first, got.samples.size() / 2) << "nothing was heard";
    std::size_t from = 0;
    while (from < frames && (expected.samples[2 * from] != got.samples[2 * first] ||
                             expected.samples[2 * from + 1] != got.samples[2 * first + 1])) {
        ++from;
    }
    ASSERT_LT(from, frames) << "what was heard is not the mix";
    EXPECT_LT(from, 2 * ramp) << "the start of the mix is missing";
    // Walking both: a heard frame is the mix's next one, or silence the listener played while
    // its buffer waited (Ardour's dummy backend falls behind real time on a busy machine). Such
    // silence is inserted, or stands in for packets that came after their frames were played
    // ("late", a packet each at most) or for holes played while later audio waited
    // ("gapFrames").
    const auto said = listener.said();
    const auto statistic = [&](const std::string& name) -> std::uint64_t {
        const auto field = said.rfind("\"" + name + "\": ");
        return field == std::string::npos ? 0 : std::stoull(said.substr(field + name.size() + 4));
    };
    ASSERT_NE(said.rfind("\"waitingFrames\": "), std::string::npos) << said;
    const auto lastReport = said.substr(said.rfind("{\"playing\""));
    constexpr auto packetFrames = KALDROMonitorAU::MonitorLinkController::framesPerPacket;
    const auto mostReplaced = statistic("late") * packetFrames + statistic("gapFrames");
    const auto followed = follow(got, first, expected, from, mostReplaced);
    EXPECT_EQ(followed.mixAt, frames)
        << "heard frame " << followed.heardAt << " is not mix frame " << followed.mixAt << " ("
        << followed.replaced << " mix frames stood in for by silence, at most " << mostReplaced
        << " reported lost)\n"
        << lastReport;
    EXPECT_LE(followed.inserted + followed.replaced,
              statistic("waitingFrames") + statistic("gapFrames"))
        << lastReport;

    // The transport while it rolled: the session's tempo and metre, its song positions within
    // the song and moving on.
    std::istringstream lines(said);
    std::string line;
    std::vector<std::int64_t> positions;
    while (std::getline(lines, line)) {
        if (line.find("\"playing\": true") == std::string::npos) continue;
        EXPECT_NE(line.find("\"tempo\": 120.00"), std::string::npos) << line;
        EXPECT_NE(line.find("\"timeSignature\": \"4/4\""), std::string::npos) << line;
        const auto field = line.find("\"songSample\": ");
        ASSERT_NE(field, std::string::npos) << line;
        positions.push_back(std::stoll(line.substr(field + 14)));
    }
    ASSERT_GE(positions.size(), 2u) << listener.said();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_GE(positions[i], 0);
        EXPECT_LE(positions[i], static_cast<std::int64_t>(seconds * 48000));
        if (i > 0) {
            EXPECT_GT(positions[i], positions[i - 1]);
        }
    }
}

}  // namespace
}  // namespace HostTesting
