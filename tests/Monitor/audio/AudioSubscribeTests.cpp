/*
 * Pins down the wire form of the 36-byte datagram and the order in which decoding rejects a bad
 * one. Stored fixtures tie the format to fixed bytes, and a round trip covers the largest 64-bit
 * value. The rejection table starts from one good datagram, changes its bytes, and recomputes the
 * authentication code where a later check has to be reached. Decoding looks at length, magic,
 * authentication, version and kind in that order; looksLikeSubscribe takes no key, and in these
 * rows it turns false just for a wrong length or magic.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "Hex.h"
#include "Monitor/audio/AudioSubscribe.h"

using Monitor::AudioSubscribe;
using Platform::Bytes;
using Platform::SymmetricKey;
using Case = AudioSubscribe::DecodeError::Case;

namespace {
// The stored fixtures are decoded and re-encoded under this key, so changing its bytes means
// sealing those files again.
const SymmetricKey fixtureKey = *SymmetricKey::fromBytes(TestSupport::range(0x40, 0x60));
const SymmetricKey otherKey = *SymmetricKey::fromBytes(TestSupport::range(0x41, 0x61));

// The code covers bytes 0 to 19, and the first 16 of the 32 HMAC bytes go into 20 to 35, so the
// datagram must hold at least 36 bytes. Taking it by value leaves the caller's copy unchanged.
Bytes resealed(Bytes datagram) {
    const auto code =
        Platform::hmacSHA256(fixtureKey.bytes(), Platform::ByteView(datagram.data(), 20));
    std::copy_n(code.begin(), 16, datagram.begin() + 20);
    return datagram;
}
}  // namespace

// Written once from the wire format by tests/fixtures/audio/make_fixtures.py.
TEST(AudioSubscribe, GoldenDatagramsDecodeAndEncodeBackToTheSameBytes) {
    const std::pair<const char*, AudioSubscribe> goldens[] = {
        {"audio/subscribe.bin", {AudioSubscribe::Kind::subscribe, 0xA1B2C3D4, 1}},
        {"audio/unsubscribe.bin",
         {AudioSubscribe::Kind::unsubscribe, 0xA1B2C3D4, 0x0102030405060708}},
    };
    for (const auto& [file, expected] : goldens) {
        const auto bytes = TestSupport::readFixture(file);
        EXPECT_TRUE(AudioSubscribe::looksLikeSubscribe(bytes));
        EXPECT_EQ(AudioSubscribe::decode(bytes, fixtureKey).value(), expected) << file;
        const auto encoded = expected.encoded(fixtureKey);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), bytes) << file;
    }
}

TEST(AudioSubscribe, RoundTripAndReservedBytes) {
    const AudioSubscribe message{AudioSubscribe::Kind::unsubscribe, 99, ~0ull};
    const auto bytes = message.encoded(fixtureKey);
    EXPECT_EQ(bytes.size(), 36u);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
    EXPECT_EQ(AudioSubscribe::decode(bytes, fixtureKey).value(), message);
}

TEST(AudioSubscribe, DecodingChecksInOrder) {
    const auto encoded = AudioSubscribe{AudioSubscribe::Kind::subscribe, 5, 6}.encoded(fixtureKey);
    const Bytes good(encoded.begin(), encoded.end());
    // Resealing keeps the code valid, so a changed version or kind byte gets past authentication
    // and is itself what decoding reports.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes d = good;
        d[offset] = value;
        return resealed(d);
    };
    struct Row {
        const char* name;
        Bytes datagram;
        SymmetricKey key;
        AudioSubscribe::DecodeError error;
        bool looksLikeSubscribe;
    };
    // Version and kind errors also carry the byte that was read, so version 2 gives
    // {unsupportedVersion, 2}.
    const Row rows[] = {
        {"35 bytes", Bytes(good.begin(), good.end() - 1), fixtureKey, {Case::badLength}, false},
        {"37 bytes",
         [&] {
             Bytes d(37, 0);
             std::copy(good.begin(), good.end(), d.begin());
             return d;
         }(),
         fixtureKey,
         {Case::badLength},
         false},
        {"bad magic", with(3, 'M'), fixtureKey, {Case::badMagic}, false},
        {"other phone's key", good, otherKey, {Case::badAuthentication}, true},
        {"flipped reserved byte",
         [&] {
             Bytes d = good;
             // Not resealed: the reserved bytes lie among the 20 authenticated ones, so a change
             // here is refused rather than ignored.
             d[7] ^= 1;
             return d;
         }(),
         fixtureKey,
         {Case::badAuthentication},
         true},
        {"version 2", with(4, 2), fixtureKey, {Case::unsupportedVersion, 2}, true},
        {"kind 3", with(5, 3), fixtureKey, {Case::badKind, 3}, true},
        {"kind 0", with(5, 0), fixtureKey, {Case::badKind, 0}, true},
        // Two faults at once: the earlier check decides.
        {"35 bytes and bad magic",
         [&] {
             Bytes d(good.begin(), good.end() - 1);
             d[0] = 'X';
             return d;
         }(),
         fixtureKey,
         {Case::badLength},
         false},
        {"bad magic and bad MAC",
         [&] {
             Bytes d = good;
             d[0] = 'X';
             d[35] ^= 1;
             return d;
         }(),
         fixtureKey,
         {Case::badMagic},
         false},
        {"bad MAC and version 2",
         [&] {
             Bytes d = with(4, 2);
             d[35] ^= 1;
             return d;
         }(),
         fixtureKey,
         {Case::badAuthentication},
         true},
        {"version 2 and kind 3",
         [&] {
             Bytes d = good;
             d[4] = 2;
             d[5] = 3;
             // Sealed after both changes; a stale code would give badAuthentication before the
             // version is looked at.
             return resealed(d);
         }(),
         fixtureKey,
         {Case::unsupportedVersion, 2},
         true},
    };
    for (const auto& row : rows) {
        const auto decoded = AudioSubscribe::decode(row.datagram, row.key);
        // Stops the test on an unexpected success, since error() may be read only when decoding
        // failed.
        ASSERT_FALSE(decoded) << row.name;
        EXPECT_EQ(decoded.error(), row.error) << row.name;
        EXPECT_EQ(AudioSubscribe::looksLikeSubscribe(row.datagram), row.looksLikeSubscribe)
            << row.name;
    }
}
