#include <gtest/gtest.h>

#include "Fixtures.h"
#include "Hex.h"
#include "Monitor/audio/AudioPacket.h"
#include "Monitor/audio/AudioSubscribe.h"
#include "Monitor/control/ControlFramer.h"

using Monitor::AudioPacket;
using Monitor::AudioSubscribe;
using Monitor::ControlFramer;
using Monitor::ControlMessage;
using Monitor::DatagramCipher;
using Platform::SymmetricKey;

// Security version 2's datagrams and control records, against the fixtures written from the
// wire format alone by tests/fixtures/v2/make_fixtures.py.
namespace {

const SymmetricKey audioKey = *SymmetricKey::fromBytes(TestSupport::range(0x40, 0x60));
const SymmetricKey subscribeKey = *SymmetricKey::fromBytes(TestSupport::range(0x60, 0x80));
const DatagramCipher audio(2, audioKey);
const DatagramCipher subscribe(2, subscribeKey);

Monitor::RecordKey recordKey() {
    Monitor::RecordKey key{*SymmetricKey::fromBytes(TestSupport::range(0x80, 0xA0)), {}};
    const auto iv = TestSupport::range(0xA0, 0xAC);
    std::copy(iv.begin(), iv.end(), key.iv.begin());
    return key;
}

}  // namespace

TEST(SealedWire, GoldenDatagramsOpenAndSealBackToTheSameBytes) {
    struct Golden {
        const char* file;
        std::uint8_t flags, channels;
        std::uint32_t rate, stream, sequence;
        std::size_t samples;
    };
    const Golden goldens[] = {
        {"v2/packet-stereo-1.bin", 2, 2, 48000, 7, 0, 2},
        {"v2/packet-mono-128-retransmit.bin", 1, 1, 44100, 0xA1B2C3D4, 12345, 128},
        {"v2/packet-stereo-256.bin", 0, 2, 96000, 0xFFFFFFFF, 0xFFFFFFFF, 512},
    };
    for (const auto& golden : goldens) {
        SCOPED_TRACE(golden.file);
        const auto bytes = TestSupport::readFixture(golden.file);
        const auto packet = AudioPacket::decode(bytes, audio);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->flags.rawValue, golden.flags);
        EXPECT_EQ(packet->channels, golden.channels);
        EXPECT_EQ(packet->sampleRate, golden.rate);
        EXPECT_EQ(packet->streamID, golden.stream);
        EXPECT_EQ(packet->sequence, golden.sequence);
        EXPECT_EQ(packet->samples.size(), golden.samples);
        EXPECT_EQ(packet->encoded(audio).value(), bytes);
        // Same size as version 1: the tag takes the HMAC's place.
        EXPECT_EQ(bytes.size(), AudioPacket::headerSize + 4 * golden.samples + 16);
    }
    const auto first =
        AudioPacket::decode(TestSupport::readFixture("v2/packet-stereo-1.bin"), audio);
    EXPECT_EQ(first->samples, (std::vector<float>{0.5f, -0.25f}));

    for (const char* file : {"v2/subscribe.bin", "v2/unsubscribe.bin"}) {
        SCOPED_TRACE(file);
        const auto bytes = TestSupport::readFixture(file);
        const auto message = AudioSubscribe::decode(bytes, subscribe);
        ASSERT_TRUE(message);
        const auto encoded = message->encoded(subscribe);
        EXPECT_EQ(Platform::Bytes(encoded.begin(), encoded.end()), bytes);
    }
    EXPECT_EQ(AudioSubscribe::decode(TestSupport::readFixture("v2/unsubscribe.bin"), subscribe),
              (AudioSubscribe{AudioSubscribe::Kind::unsubscribe, 0xA1B2C3D4, 0x0102030405060708}));
}

// What someone without the key recorded off the air: the samples are not in it, and no key but
// the stream's own opens it, nor does any version 1 reading.
TEST(SealedWire, ARecordedDatagramIsNoiseWithoutTheKey) {
    const auto bytes = TestSupport::readFixture("v2/packet-mono-128-retransmit.bin");
    const auto plain = AudioPacket::decode(bytes, audio).value();
    const auto* raw = reinterpret_cast<const std::uint8_t*>(plain.samples.data());
    const Platform::Bytes sampleBytes(raw, raw + 4 * plain.samples.size());
    const Platform::ByteView payload(bytes.data() + AudioPacket::headerSize, sampleBytes.size());
    // No 4-byte run of the samples' bytes survives in place.
    std::size_t same = 0;
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4)
        same += std::equal(payload.begin() + static_cast<long>(i),
                           payload.begin() + static_cast<long>(i) + 4,
                           sampleBytes.begin() + static_cast<long>(i));
    EXPECT_EQ(same, 0u);
    for (const auto& cipher :
         {DatagramCipher(2, subscribeKey), DatagramCipher(2, SymmetricKey::random()),
          DatagramCipher(1, audioKey)}) {
        const auto opened = AudioPacket::decode(bytes, cipher);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, AudioPacket::DecodeError::Case::badAuthentication);
    }
    // A version 1 datagram is not a version 2 one either.
    const auto v1 = TestSupport::readFixture("audio/packet-stereo-1.bin");
    EXPECT_EQ(AudioPacket::decode(v1, DatagramCipher(2, audioKey)).error().kind,
              AudioPacket::DecodeError::Case::badAuthentication);
}

// The retransmit flag is in the nonce: the same block sent again is another message, and a
// flag flipped on the way fails like any other changed byte.
TEST(SealedWire, EveryChangedByteFailsAndTheRetransmitFlagIsInTheNonce) {
    const auto bytes = TestSupport::readFixture("v2/packet-stereo-1.bin");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto changed = bytes;
        changed[i] ^= 0x01;
        EXPECT_FALSE(AudioPacket::decode(changed, audio)) << "byte " << i;
    }
    auto packet = AudioPacket::decode(bytes, audio).value();
    packet.flags = packet.flags | AudioPacket::Flags::retransmit;
    const auto again = packet.encoded(audio).value();
    EXPECT_NE(Platform::ByteView(again).subspan(AudioPacket::headerSize).front(),
              Platform::ByteView(bytes).subspan(AudioPacket::headerSize).front());
    EXPECT_NE(AudioPacket::nonce(AudioPacket::Flags::retransmit, 7, 0),
              AudioPacket::nonce(AudioPacket::Flags{}, 7, 0));
    EXPECT_EQ(AudioPacket::nonce(AudioPacket::Flags::streamStart, 7, 0),
              AudioPacket::nonce(AudioPacket::Flags{}, 7, 0));

    // One connection's key serves every stream: the same counter in another stream is another
    // nonce, so a phone that starts its counter again for a new stream repeats none.
    EXPECT_NE(AudioSubscribe::nonce(7, 1), AudioSubscribe::nonce(8, 1));
    const auto inFirst = AudioSubscribe{AudioSubscribe::Kind::subscribe, 7, 1}.encoded(subscribe);
    const auto inSecond = AudioSubscribe{AudioSubscribe::Kind::subscribe, 8, 1}.encoded(subscribe);
    EXPECT_FALSE(std::equal(inFirst.begin() + 20, inFirst.end(), inSecond.begin() + 20));

    const auto subscription = TestSupport::readFixture("v2/subscribe.bin");
    for (std::size_t i = 0; i < subscription.size(); ++i) {
        auto changed = subscription;
        changed[i] ^= 0x80;
        EXPECT_FALSE(AudioSubscribe::decode(changed, subscribe)) << "byte " << i;
    }
}

TEST(SealedWire, GoldenRecordsOpenInOrderAndSealBackToTheSameBytes) {
    const auto bytes = TestSupport::readFixture("v2/records.bin");
    ControlFramer framer;
    framer.openRecords(recordKey());
    const auto messages = framer.feed(bytes);
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages,
              (std::vector<ControlMessage>{{ControlMessage::Ping{1}}, {ControlMessage::Pong{2}}}));
    Monitor::RecordSealer sealer(recordKey());
    auto framed = ControlFramer::frame({ControlMessage::Ping{1}}, sealer).value();
    const auto second = ControlFramer::frame({ControlMessage::Pong{2}}, sealer).value();
    framed.insert(framed.end(), second.begin(), second.end());
    EXPECT_EQ(framed, bytes);
}

// TCP keeps order, so anything but the next record in the count fails its tag: a record
// replayed, dropped, swapped or changed ends the connection's reading.
TEST(SealedWire, ARecordReplayedDroppedSwappedOrChangedFails) {
    const auto bytes = TestSupport::readFixture("v2/records.bin");
    const std::size_t firstSize = 4 + 21 + 16;
    const Platform::Bytes first(bytes.begin(), bytes.begin() + firstSize);
    const Platform::Bytes second(bytes.begin() + firstSize, bytes.end());
    auto join = [](std::initializer_list<Platform::Bytes> parts) {
        Platform::Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    auto changed = bytes;
    changed[10] ^= 1;
    auto longer = first;
    longer[3] += 1;  // the length is the additional data
    longer.push_back(0);
    const std::vector<std::pair<const char*, Platform::Bytes>> rows = {
        {"replayed", join({first, first})},
        {"dropped", second},
        {"swapped", join({second, first})},
        {"changed", changed},
        {"length changed", longer},
        {"cleartext", ControlFramer::frame({ControlMessage::Ping{1}}).value()},
    };
    for (const auto& [name, stream] : rows) {
        SCOPED_TRACE(name);
        ControlFramer framer;
        framer.openRecords(recordKey());
        const auto result = framer.feed(stream);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ControlFramer::FramingError::Case::badRecord);
    }
    ControlFramer framer;
    framer.openRecords(recordKey());
    const Platform::Bytes tooLong{0x00, 0x01, 0x00, 0x11};
    EXPECT_EQ(framer.feed(tooLong).error().kind,
              ControlFramer::FramingError::Case::messageTooLarge);  // 65536 + 16 + 1
}
