// libFuzzer target: the same arbitrary bytes as every kind of registry file, read by each
// reader. Readers must treat any defect as an absent record and never crash.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Monitor/registry/MonitorRegistry.h"
#include "Platform/foundation/FileSystem.h"

namespace {

namespace Registry = Monitor::MonitorRegistry;
namespace FS = Platform::FileSystem;

const std::filesystem::path& directory() {
    static const std::filesystem::path path = [] {
        // Memory-backed when the system has it: many small files per run.
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                               ? "/dev/shm"
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kaldro-fuzz-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data())) / "Monitor";
    }();
    return path;
}

const auto id = *Platform::UUID::fromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
constexpr double now = 1765000000;

// A plain write, no flush to disk: thousands of runs a second matter more here.
void place(const std::filesystem::path& relative, std::string_view bytes) {
    const auto file = directory() / relative;
    (void)FS::createDirectories(file.parent_path());
    if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto name = id.uuidString() + ".json";
    place("instances/A-1.json", bytes);
    place("advertiser.json", bytes);
    place("commands/" + name, bytes);
    place("results/" + name, bytes);
    place("song.json", bytes);
    place("overview.json", bytes);
    place("trackOverviews/" + Registry::projectHash(std::nullopt) + "-t1.json", bytes);
    place("savePrompt.json", bytes);
    place("saveAnswers/" + name, bytes);

    (void)Registry::readInstances(directory(), now);
    (void)Registry::readAdvertiser(directory(), now);
    (void)Registry::lastAppURL(directory());
    (void)Registry::takeCommands(directory(), now);
    (void)Registry::takeResult(id, directory());
    (void)Registry::readSong(directory(), now);
    (void)Registry::readOverview(directory());
    (void)Registry::readTrackOverviews(directory(), std::nullopt);
    (void)Registry::readSavePrompt(directory(), now);
    (void)Registry::takeSaveAnswers(directory(), now);
    return 0;
}
