/*
 * Checks how control messages are cut out of a byte stream in which each JSON text follows a
 * four-byte big-endian length. The static frame function builds such frames, and a framer object
 * keeps unfinished bytes between calls to feed, which returns the messages completed by that call
 * or an error. Lengths up to 65536 are allowed, and a larger one is refused from the prefix,
 * before the payload arrives. The tests also fix what remains buffered after an error: a complete
 * but unreadable frame is consumed, while an oversized prefix stays.
 */
#include <gtest/gtest.h>

#include <string>

#include "Monitor/control/ControlFramer.h"

using Monitor::ControlFramer;
using Monitor::ControlMessage;
using Case = ControlFramer::FramingError::Case;

namespace {

// Builds the prefix by hand, so the tests do not lean on the framer for its own format. 65537
// gives the bytes 0, 1, 0, 1; `extra` leaves room for a payload after them.
Platform::Bytes prefix(std::uint32_t length, std::size_t extra = 0) {
    Platform::Bytes bytes(4 + extra);
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return bytes;
}

Platform::Bytes frameOf(const std::string& text) {
    // The length counts bytes of text, not characters, and leaves out the prefix itself.
    auto bytes = prefix(static_cast<std::uint32_t>(text.size()), text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 4);
    return bytes;
}

// A "hello" whose JSON text is exactly `bytes` long, padded in the device name.
ControlMessage helloOfSize(std::size_t bytes) {
    // Encoding with an empty name first gives the fixed cost, and each 'x' then adds exactly one
    // byte because JSON does not escape it. `bytes` must be no smaller than that cost, or the
    // unsigned subtraction wraps.
    Monitor::Hello hello{6, "", "1"};
    const auto bare = ControlMessage{hello}.encoded()->size();
    hello.deviceName.assign(bytes - bare, 'x');
    return ControlMessage{hello};
}

}  // namespace

TEST(ControlFramer, FrameIsABigEndianLengthAndTheText) {
    const auto frame = ControlFramer::frame(ControlMessage{ControlMessage::Bye{}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frameOf(R"({"type":"bye"})"));
}

TEST(ControlFramer, SingleBytesYieldTheMessageOnceOnItsLastByte) {
    const auto frame = *ControlFramer::frame(ControlMessage{ControlMessage::Ping{42}});
    ControlFramer framer;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const auto messages = framer.feed(Platform::ByteView(&frame[i], 1));
        // An unfinished frame is a success with no messages, not an error.
        ASSERT_TRUE(messages);
        EXPECT_EQ(messages->size(), i + 1 == frame.size() ? 1u : 0u) << i;
    }
    EXPECT_EQ(framer.bufferedBytes(), 0u);
}

TEST(ControlFramer, SplitsAtEveryPointAndSeveralFramesInOneCall) {
    const auto a = *ControlFramer::frame(ControlMessage{ControlMessage::Ping{1}});
    const auto b = *ControlFramer::frame(ControlMessage{ControlMessage::Pong{2}});
    Platform::Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // The first and last splits make one part empty, so feeding no bytes must also succeed and
    // lose nothing.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        ControlFramer framer;
        std::vector<ControlMessage> seen;
        for (const auto& part :
             {Platform::ByteView(stream).first(split), Platform::ByteView(stream).subspan(split)}) {
            auto messages = framer.feed(part);
            ASSERT_TRUE(messages);
            // Gathered over both calls, since a split inside the second frame yields the first
            // message at once and the second one later.
            seen.insert(seen.end(), messages->begin(), messages->end());
        }
        EXPECT_EQ(seen, (std::vector<ControlMessage>{ControlMessage{ControlMessage::Ping{1}},
                                                     ControlMessage{ControlMessage::Pong{2}}}))
            << split;
    }
}

TEST(ControlFramer, LengthPrefixes) {
    struct Row {
        const char* name;
        Platform::Bytes bytes;
        std::optional<ControlFramer::FramingError> error;  // absent: no error, no message yet
    };
    // Lengths of 65536 and 65537 sit on either side of the limit. The too-large error carries the
    // announced length, while badMessage carries none. A zero length is already a complete frame,
    // so it fails at once instead of waiting.
    const Row rows[] = {
        {"0: an empty text is not a message", prefix(0),
         ControlFramer::FramingError{Case::badMessage}},
        {"65536 waits for its payload", prefix(65536), std::nullopt},
        {"65537 fails before its payload", prefix(65537),
         ControlFramer::FramingError{Case::messageTooLarge, 65537}},
        {"4294967295", prefix(0xFFFFFFFF),
         ControlFramer::FramingError{Case::messageTooLarge, 0xFFFFFFFF}},
        {"not a message", frameOf(R"({"type":"nope"})"),
         ControlFramer::FramingError{Case::badMessage}},
        {"not JSON", frameOf("hello"), ControlFramer::FramingError{Case::badMessage}},
        {"three bytes of a prefix", Platform::Bytes{0, 0, 0}, std::nullopt},
    };
    for (const auto& row : rows) {
        ControlFramer framer;
        const auto result = framer.feed(row.bytes);
        if (row.error) {
            ASSERT_FALSE(result) << row.name;
            EXPECT_EQ(result.error(), *row.error) << row.name;
        } else {
            ASSERT_TRUE(result) << row.name;
            EXPECT_TRUE(result->empty()) << row.name;
        }
    }
}

TEST(ControlFramer, AnErrorDropsTheMessagesOfTheSameCall) {
    auto stream = *ControlFramer::frame(ControlMessage{ControlMessage::Ping{1}});
    // Valid JSON in a well-formed frame, but an array is not a message.
    const auto bad = frameOf("[]");
    stream.insert(stream.end(), bad.begin(), bad.end());
    ControlFramer framer;
    const auto result = framer.feed(stream);
    // The ping before it had decoded, yet the result holds either messages or an error, so the
    // caller never gets it.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Case::badMessage);
    EXPECT_EQ(framer.bufferedBytes(), 0u);  // both frames consumed
}

TEST(ControlFramer, PrefixInPiecesThenPayload) {
    const auto frame =
        *ControlFramer::frame(ControlMessage{ControlMessage::PairingDecision{false}});
    ControlFramer framer;
    // Three bytes do not give a length yet; they must be kept until the fourth arrives.
    EXPECT_TRUE(framer.feed(Platform::ByteView(frame).first(3))->empty());
    const auto messages = framer.feed(Platform::ByteView(frame).subspan(3));
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0], ControlMessage{ControlMessage::PairingDecision{false}});
}

TEST(ControlFramer, TheLargestMessage) {
    const auto largest = helloOfSize(65536);
    ASSERT_EQ(largest.encoded()->size(), 65536u);
    const auto frame = ControlFramer::frame(largest);
    ASSERT_TRUE(frame);
    ControlFramer framer;
    const auto messages = framer.feed(*frame);
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages, std::vector<ControlMessage>{largest});

    // The sender enforces the same limit, so an oversized message is refused before it is written.
    const auto tooLarge = ControlFramer::frame(helloOfSize(65537));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(std::get<ControlFramer::FramingError>(tooLarge.error()),
              (ControlFramer::FramingError{Case::messageTooLarge, 65537}));

    // The error is a variant: size problems arrive as FramingError, and values JSON cannot hold as
    // EncodingError.
    const auto notFinite = ControlFramer::frame(ControlMessage{
        Monitor::Transport{0, 0, true, std::numeric_limits<double>::infinity(), {}, {}, {}}});
    ASSERT_FALSE(notFinite);
    EXPECT_TRUE(std::holds_alternative<Monitor::EncodingError>(notFinite.error()));
}

TEST(ControlFramer, ATooLargePrefixStaysBuffered) {
    auto stream = *ControlFramer::frame(ControlMessage{ControlMessage::Ping{1}});
    const auto good = stream.size();
    // Four prefix bytes and one payload byte, so five bytes should be left over at the end.
    const auto huge = prefix(65537, 1);
    stream.insert(stream.end(), huge.begin(), huge.end());
    ControlFramer framer;
    const auto result = framer.feed(stream);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ControlFramer::FramingError{Case::messageTooLarge, 65537}));
    EXPECT_EQ(framer.bufferedBytes(),
              stream.size() - good);  // the good frame consumed, the rest kept
}
