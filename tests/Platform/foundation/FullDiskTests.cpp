#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/foundation/FileSystem.h"
#include "TinyFileSystem.h"

namespace Platform::FileSystem {
namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A disk that keeps failing (full here) costs the process no descriptor per write, and leaves
// no half-written file behind: the plug-in writes its entry every two seconds in the DAW's
// process for as long as the disk stays that way.
TEST(FullDisk, FailedWritesKeepNoDescriptorAndNoTemporaryFile) {
    auto disk = TestSupport::TinyFileSystem::mount(64 * 1024);
    ASSERT_TRUE(disk) << disk.error();
    const auto folder = (*disk)->root() / "registry";
    std::error_code error;
    auto directory = Directory::make(folder, 0700, error);
    ASSERT_TRUE(directory) << error.message();
    ASSERT_TRUE((*disk)->fill());
    const std::string entry(8192, 'e');
    const auto before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(writeAtomically(folder / "a.json", entry));
        EXPECT_TRUE(directory->writeAtomically("b.json", entry));
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    (*disk)->free();
    EXPECT_FALSE(directory->writeAtomically("b.json", entry));
    EXPECT_EQ(directory->readFile("b.json"), entry);
}

}  // namespace
}  // namespace Platform::FileSystem
