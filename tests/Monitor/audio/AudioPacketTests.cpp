/*
 * Checks the audio datagram codec in both directions. Stored files pin the byte layout, round
 * trips pin sizes and derived positions, and two tables pin which error a bad packet or datagram
 * gives. Decoding tests its input in a fixed order: length, magic, MAC, version, channels, rate,
 * payload length, frame count. A test for a fault behind the MAC therefore has to seal the changed
 * bytes again with resealed(), or it would only see an authentication error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "Fixtures.h"
#include "Hex.h"
#include "Monitor/audio/AudioPacket.h"
#include "Platform/foundation/LittleEndian.h"

using Monitor::AudioPacket;
using Platform::Bytes;
using Platform::SymmetricKey;
using Case = AudioPacket::DecodeError::Case;

namespace {

// The stored datagrams are authenticated with this key, so changing its bytes fails the golden
// test.
const SymmetricKey fixtureKey = *SymmetricKey::fromBytes(TestSupport::range(0x40, 0x60));
const SymmetricKey otherKey = *SymmetricKey::fromBytes(TestSupport::range(0x41, 0x61));

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<float> samplesOf(std::size_t count, float (*f)(std::size_t)) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = f(i);
    return samples;
}

// Frames start at position 384, which the end position test relies on. Each sample differs from
// its neighbours, so swapped or shifted samples would break equality.
AudioPacket stereoPacket(std::size_t frames) {
    return {AudioPacket::Flags::streamStart,
            2,
            48000,
            0xCAFE,
            3,
            384,
            samplesOf(frames * 2, [](std::size_t i) { return static_cast<float>(i) * 0.001f; })};
}

// A datagram with the MAC recomputed over whatever the body now holds.
Bytes resealed(Bytes datagram, const SymmetricKey& key) {
    // The MAC is the tail of the datagram and covers everything before it. The datagram must be at
    // least macSize bytes long, or this subtraction wraps around.
    const auto body = datagram.size() - AudioPacket::macSize;
    const auto code = Platform::hmacSHA256(key.bytes(), Platform::ByteView(datagram.data(), body));
    // Only the first macSize bytes of the HMAC go on the wire. They overwrite the old tail, so the
    // length stays the same.
    std::copy_n(code.begin(), AudioPacket::macSize, datagram.begin() + static_cast<long>(body));
    return datagram;
}

}  // namespace

// Written once from the wire format by tests/fixtures/audio/make_fixtures.py.
TEST(AudioPacket, GoldenDatagramsDecodeAndEncodeBackToTheSameBytes) {
    struct Golden {
        const char* file;
        AudioPacket expected;
    };
    // The sample values are small binary fractions, exact in a float, so they can be compared for
    // equality. The third row puts the 32-bit fields at their maximum and needs a position wider
    // than 32 bits.
    const Golden goldens[] = {
        {"audio/packet-mono-1.bin",
         {AudioPacket::Flags::streamStart, 1, 44100, 0xA1B2C3D4, 0, 0, {0.5f}}},
        {"audio/packet-stereo-1.bin",
         {AudioPacket::Flags::retransmit, 2, 48000, 7, 12345, 12345 * 128, {-1.0f, 0.25f}}},
        {"audio/packet-mono-256.bin",
         {{},
          1,
          96000,
          0xFFFFFFFF,
          0xFFFFFFFF,
          0xFFFFFFFFull * 256,
          samplesOf(256, [](std::size_t i) { return static_cast<float>(i) / 256 - 0.5f; })}},
        {"audio/packet-stereo-256.bin",
         {AudioPacket::Flags::retransmit | AudioPacket::Flags::streamStart, 2, 88200, 42, 2, 512,
          samplesOf(512,
                    [](std::size_t i) { return static_cast<float>(i % 7) * 0.125f - 0.375f; })}},
    };
    for (const auto& golden : goldens) {
        const auto bytes = TestSupport::readFixture(golden.file);
        const auto decoded = AudioPacket::decode(bytes, fixtureKey);
        ASSERT_TRUE(decoded) << golden.file;
        EXPECT_EQ(*decoded, golden.expected) << golden.file;
        // Encoding is compared with the stored bytes too: a mistake made alike in both directions
        // would survive a mere round trip.
        EXPECT_EQ(decoded->encoded(fixtureKey).value(), bytes) << golden.file;
    }
}

TEST(AudioPacket, RoundTripsAndSizes) {
    const auto packet = stereoPacket(128);
    const auto bytes = packet.encoded(fixtureKey);
    ASSERT_TRUE(bytes);
    // 128 frames of two 4-byte samples are 1024 bytes, and header and MAC add 44. With 256 frames
    // it is 2048 + 44 = 2092.
    EXPECT_EQ(bytes->size(), 1068u);
    EXPECT_EQ(AudioPacket::decode(*bytes, fixtureKey).value(), packet);
    EXPECT_EQ(packet.frameCount(), 128);
    EXPECT_EQ(packet.endPosition(), 384u + 128u);
    EXPECT_EQ(stereoPacket(256).encoded(fixtureKey)->size(), 2092u);

    // Without channels the three samples make no frame, so the end position stays at the start,
    // 77.
    const AudioPacket noChannels{{}, 0, 48000, 1, 1, 77, {1, 2, 3}};
    EXPECT_EQ(noChannels.frameCount(), 0);
    EXPECT_EQ(noChannels.endPosition(), 77u);

    // Unknown flag bits are carried through on decode.
    AudioPacket odd = stereoPacket(1);
    odd.flags = AudioPacket::Flags{0x84};
    EXPECT_EQ(AudioPacket::decode(*odd.encoded(fixtureKey), fixtureKey)->flags.rawValue, 0x84);
}

TEST(AudioPacket, EncodingRefusesBadPackets) {
    struct Row {
        const char* name;
        AudioPacket packet;
        AudioPacket::EncodeError error;
    };
    // Apart from the fault it names, a row is kept valid: three channels come with three samples,
    // one whole frame, and 514 stereo samples are 257 whole frames.
    const Row rows[] = {
        {"no channels", {{}, 0, 48000, 1, 0, 0, {0.0f}}, AudioPacket::EncodeError::badChannels},
        {"three channels",
         {{}, 3, 48000, 1, 0, 0, {0, 0, 0}},
         AudioPacket::EncodeError::badChannels},
        {"rate 22050", {{}, 1, 22050, 1, 0, 0, {0.0f}}, AudioPacket::EncodeError::badSampleRate},
        {"no samples", {{}, 1, 48000, 1, 0, 0, {}}, AudioPacket::EncodeError::badSampleCount},
        {"3 samples in stereo",
         {{}, 2, 48000, 1, 0, 0, {0, 0, 0}},
         AudioPacket::EncodeError::badSampleCount},
        {"257 mono frames",
         {{}, 1, 48000, 1, 0, 0, std::vector<float>(257)},
         AudioPacket::EncodeError::tooManyFrames},
        {"257 stereo frames",
         {{}, 2, 44100, 1, 0, 0, std::vector<float>(514)},
         AudioPacket::EncodeError::tooManyFrames},
    };
    for (const auto& row : rows) {
        const auto encoded = row.packet.encoded(fixtureKey);
        ASSERT_FALSE(encoded) << row.name;
        EXPECT_EQ(encoded.error(), row.error) << row.name;
    }
    // 256 frames is the limit itself and still encodes.
    EXPECT_TRUE((AudioPacket{{}, 1, 48000, 1, 0, 0, std::vector<float>(256)}.encoded(fixtureKey)));
}

TEST(AudioPacket, DecodingChecksInOrder) {
    const auto good = *stereoPacket(128).encoded(fixtureKey);
    // Overwrites bytes of the good datagram and seals it again, so that decoding gets past the MAC
    // to the changed field. Offset 0 is the magic, 4 the version, 6 the channel count and 8 the
    // little-endian rate.
    auto with = [&](std::size_t offset, std::vector<std::uint8_t> bytes) {
        Bytes datagram = good;
        std::copy(bytes.begin(), bytes.end(), datagram.begin() + static_cast<long>(offset));
        return resealed(datagram, fixtureKey);
    };
    // 48 bytes of mono: one frame.
    const auto oneFrame = resealed(
        [] {
            Bytes d(48, 0);
            std::memcpy(d.data(), "KLDM", 4);
            d[4] = 1;
            d[6] = 1;
            Platform::storeLittleEndian<std::uint32_t>(d.data() + 8, 44100);
            return d;
        }(),
        fixtureKey);
    // An error holds its kind and, for the field checks, the refused value; both are compared. No
    // error means that the datagram must decode.
    struct Row {
        const char* name;
        Bytes datagram;
        Platform::SymmetricKey key;
        std::optional<AudioPacket::DecodeError> error;
    };
    const Row rows[] = {
        {"47 bytes", Bytes(good.begin(), good.begin() + 47), fixtureKey, {{Case::tooShort}}},
        {"empty", {}, fixtureKey, {{Case::tooShort}}},
        {"bad magic", with(0, {'K', 'L', 'D', 'S'}), fixtureKey, {{Case::badMagic}}},
        {"other key", good, otherKey, {{Case::badAuthentication}}},
        {"version 2", with(4, {2}), fixtureKey, {{Case::unsupportedVersion, 2}}},
        {"0 channels", with(6, {0}), fixtureKey, {{Case::badChannels, 0}}},
        {"3 channels", with(6, {3}), fixtureKey, {{Case::badChannels, 3}}},
        {"rate 22050", with(8, {0x22, 0x56, 0, 0}), fixtureKey, {{Case::badSampleRate, 22050}}},
        {"stereo payload of 4 bytes",
         resealed(
             [&] {
                 // 48 bytes less the 44 of header and MAC leave a payload of 4, half of an 8-byte
                 // stereo frame.
                 Bytes d(good.begin(), good.begin() + 48);
                 return d;
             }(),
             fixtureKey),
         fixtureKey,
         {{Case::badPayloadLength, 4}}},
        {"257 mono frames",
         resealed(
             [&] {
                 Bytes d = with(6, {1});
                 // Grows the datagram from 1068 to 1072 bytes. The old MAC becomes part of the
                 // payload, and resealing writes a new one at the end. The payload is 1028 bytes,
                 // 257 mono samples.
                 d.resize(44 + 257 * 4);
                 return d;
             }(),
             fixtureKey),
         fixtureKey,
         {{Case::tooManyFrames, 257}}},
        {"one mono frame in 48 bytes", oneFrame, fixtureKey, std::nullopt},
        // Two faults at once: the earlier check decides.
        {"bad magic and bad MAC",
         [&] {
             Bytes d = good;
             d[0] = 'X';
             // The last byte belongs to the MAC, so this alone would already fail authentication.
             d.back() ^= 1;
             return d;
         }(),
         fixtureKey,
         {{Case::badMagic}}},
        {"short and bad magic", Bytes(47, 'X'), fixtureKey, {{Case::tooShort}}},
        {"bad MAC and version 2",
         [&] {
             Bytes d = with(4, {2});
             // The MAC is broken after with() has sealed the datagram; the other way round,
             // sealing would repair it.
             d.back() ^= 1;
             return d;
         }(),
         fixtureKey,
         {{Case::badAuthentication}}},
        {"version 2 and 3 channels",
         [&] {
             Bytes d = good;
             d[4] = 2;
             d[6] = 3;
             return resealed(d, fixtureKey);
         }(),
         fixtureKey,
         {{Case::unsupportedVersion, 2}}},
        {"3 channels and rate 22050",
         [&] {
             Bytes d = with(8, {0x22, 0x56, 0, 0});
             // This edit comes after with() has sealed the datagram, so it has to be sealed once
             // more.
             d[6] = 3;
             return resealed(d, fixtureKey);
         }(),
         fixtureKey,
         {{Case::badChannels, 3}}},
        {"rate 22050 and payload 4",
         resealed(
             [&] {
                 Bytes d = with(8, {0x22, 0x56, 0, 0});
                 d.resize(48);
                 return d;
             }(),
             fixtureKey),
         fixtureKey,
         {{Case::badSampleRate, 22050}}},
    };
    for (const auto& row : rows) {
        const auto decoded = AudioPacket::decode(row.datagram, row.key);
        if (!row.error) {
            ASSERT_TRUE(decoded) << row.name;
            EXPECT_EQ(decoded->frameCount(), 1) << row.name;
            continue;
        }
        ASSERT_FALSE(decoded) << row.name;
        EXPECT_EQ(decoded.error(), *row.error) << row.name;
    }
}

TEST(AudioPacket, EveryFlippedByteFailsAuthentication) {
    const auto good = *stereoPacket(16).encoded(fixtureKey);
    for (std::size_t i = 0; i < 4; ++i) {  // the magic is checked before the MAC
        Bytes flipped = good;
        flipped[i] ^= 0x01;
        EXPECT_EQ(AudioPacket::decode(flipped, fixtureKey).error().kind, Case::badMagic) << i;
    }
    // From offset 4 on, the MAC check comes first: even a flipped version or channel byte is
    // reported as bad authentication, not as a bad field. The last rounds flip the MAC itself.
    for (std::size_t i = 4; i < good.size(); ++i) {
        Bytes flipped = good;
        flipped[i] ^= 0x01;
        const auto decoded = AudioPacket::decode(flipped, fixtureKey);
        ASSERT_FALSE(decoded) << i;
        EXPECT_EQ(decoded.error().kind, Case::badAuthentication) << "byte " << i;
    }
}

TEST(AudioPacket, EncodeIntoReusesTheBuffer) {
    const Platform::HMACSHA256 mac(fixtureKey);
    const auto packet = stereoPacket(256);
    Bytes out;
    // Room for the largest datagram, 256 stereo frames, so no later encode needs to grow the
    // buffer. The address is taken after this, since reserving may move the storage.
    out.reserve(2092);
    const auto* storage = out.data();
    // Large, small, then larger again: the second datagram must drop what the first left behind,
    // and the third must grow within the same storage.
    for (const std::size_t frames : {256u, 1u, 128u}) {
        const std::span<const float> samples(packet.samples.data(), frames * 2);
        ASSERT_TRUE(AudioPacket::encode({packet.flags, 2, 48000, 1, 2, 3}, samples, mac, out));
        EXPECT_EQ(out.data(), storage);
        // Decoding accepts the prepared MAC state in place of the key, and the same object serves
        // every round.
        EXPECT_EQ(AudioPacket::decode(out, mac)->samples.size(), frames * 2);
    }
}
