/*
 * Checks how the link identifies itself: a device identifier that is kept in the user defaults
 * once made, and a display name and version text that fall back to fixed words when the given text
 * is empty.
 */
#include "KALDROMonitorAU/LinkIdentity.h"

#include <gtest/gtest.h>

#include "TemporaryDirectory.h"

namespace KALDROMonitorAU {
namespace {

TEST(LinkIdentity, TheDeviceIdentifierIsMadeOnceAndKept) {
    const TestSupport::TemporaryDirectory dir;
    const Platform::UserDefaults defaults(dir.path());
    const auto first = LinkIdentity::storedDeviceID(defaults);
    EXPECT_EQ(first.rfind("mac-", 0), 0u);
    // The four characters of the prefix and 36 after it make 40 in all.
    EXPECT_EQ(first.size(), 4u + 36u);
    EXPECT_EQ(LinkIdentity::storedDeviceID(defaults), first);
    EXPECT_EQ(defaults.string(LinkIdentity::deviceIDKey), first);

    // An empty stored value is replaced; without defaults every call makes a fresh one.
    Platform::UserDefaults emptied(dir.path());
    // The update's result tests false on success, so a failed write ends the test here instead of
    // letting the next checks run on the old identifier.
    ASSERT_FALSE(emptied.update([](nlohmann::json& o) { o[LinkIdentity::deviceIDKey] = ""; }));
    const auto replaced = LinkIdentity::storedDeviceID(emptied);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(emptied.string(LinkIdentity::deviceIDKey), replaced);
    EXPECT_NE(LinkIdentity::storedDeviceID(std::nullopt),
              LinkIdentity::storedDeviceID(std::nullopt));
}

TEST(LinkIdentity, NameAndVersionFallBackToTheFixedTexts) {
    EXPECT_EQ(LinkIdentity::displayName("Studio"), "Studio");
    EXPECT_EQ(LinkIdentity::displayName(std::string()), "Mac");
    EXPECT_EQ(LinkIdentity::displayName(std::nullopt), "Mac");
    EXPECT_EQ(LinkIdentity::versionText("1.4.2"), "1.4.2");
    EXPECT_EQ(LinkIdentity::versionText(""), "0");
}

}  // namespace
}  // namespace KALDROMonitorAU
