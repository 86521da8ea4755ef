/*
 * Pins down small text helpers through tables of inputs and expected outputs: UUID parsing and
 * printing, thread name shortening, Base64 in both directions and character counting. The tests
 * share no state, and the parsers are also given malformed text that they must refuse.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/foundation/Base64.h"
#include "Platform/foundation/Characters.h"
#include "Platform/foundation/ThreadName.h"
#include "Platform/foundation/UUID.h"

using Platform::UUID;

TEST(UUID, WrittenUpperCaseAndReadInEitherCase) {
    const auto parsed = UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(UUID::fromString(parsed->uuidString()), parsed);
    // The second and last entries keep the right length of 36, so the position of the hyphens has
    // to be checked too.
    for (const char* bad :
         {"", "0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9a", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
          "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = UUID::random();
        // Index 14 follows 8 + 1 + 4 + 1 characters and holds the version digit, 4 for random
        // UUIDs.
        EXPECT_EQ(id.uuidString()[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ThreadName, KeepsTheMostTellingEndWithin15Bytes) {
    // As many trailing dotted parts are kept as fit: "monitor.send" has 12 bytes, but
    // "monitor.subscribe" has 17 and drops to "subscribe". A single part that is too long keeps
    // its last 15 bytes.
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

TEST(Base64, StandardAlphabetWithPaddingStrictly) {
    // The last pair reaches the two symbols outside letters and digits: FB FF splits into 62, 63
    // and 60, written as +, / and 8.
    const std::pair<std::string, std::string> pairs[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& [plain, encoded] : pairs) {
        EXPECT_EQ(Platform::base64Encoded(Platform::asBytes(plain)), encoded);
        const auto decoded = Platform::base64Decoded(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // "Zh==" has correct padding, but h is 33, which sets one of the four leftover bits that must
    // be zero; g, 32, does not. "Zm9=" fails in the same way.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v",
                            "Zm_v", "Zg==Zg==", "=Zg=", "Zm=v"}) {
        EXPECT_FALSE(Platform::base64Decoded(bad)) << bad;
    }
}

TEST(Characters, CountsUserPerceivedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xE3\x81\x82\xE3\x81\x84", 2},          // two kana
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1},  // a flag: two regional indicators
        {"\r\n", 1},
        {"\xff\xfe", 2},  // invalid bytes count one each
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(Platform::characterCount(text), count) << text;
        EXPECT_TRUE(Platform::hasAtMostCharacters(text, count));
        // count is unsigned, so count - 1 would wrap for the empty text.
        if (count > 0) {
            EXPECT_FALSE(Platform::hasAtMostCharacters(text, count - 1)) << text;
        }
    }
}
