#include <gtest/gtest.h>

#include <set>

#include "Platform/foundation/ThreadName.h"
#include "Platform/foundation/UUID.h"

using Platform::UUID;

TEST(UUID, WrittenUpperCaseAndReadInEitherCase) {
    const auto parsed = UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(UUID::fromString(parsed->uuidString()), parsed);
    for (const char* bad :
         {"", "0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9a", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
          "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = UUID::random();
        EXPECT_EQ(id.uuidString()[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ThreadName, KeepsTheMostTellingEndWithin15Bytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"io.kaldro.kaldro.monitor.send", "monitor.send"},
        {"io.kaldro.kaldro.monitor.subscribe", "subscribe"},
        {"short", "short"},
        {"exactly.15bytes", "exactly.15bytes"},
        {"averyveryverylongsinglepart", "ylongsinglepart"},
        {"prefix.ends.with.", "ends.with."},
    };
    for (const auto& [label, name] : cases) {
        EXPECT_EQ(Platform::threadNameFor(label), name) << label;
        EXPECT_LE(Platform::threadNameFor(label).size(), 15u);
    }
}
