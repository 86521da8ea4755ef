#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Fixtures.h"
#include "Monitor/control/ControlFramer.h"
#include "Monitor/control/ControlJSON.h"
#include "Monitor/control/ControlMessage.h"
#include "Platform/foundation/Base64.h"

using Monitor::ControlMessage;
using Monitor::DecodingError;
using Action = Monitor::TransportCommand::Action;
using Outcome = Monitor::TransportResult::Outcome;
using nlohmann::json;

namespace {

// The command and result fixtures carry this same id, so it cannot be changed here alone.
const auto commandID = *Platform::UUID::fromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");

// Turns a decode into a value the tables can compare: nothing when the text decodes, otherwise the
// error's description. The wording of those descriptions is therefore part of what the tests fix.
std::optional<std::string> failureOf(const std::string& text) {
    const auto message = ControlMessage::decode(Platform::asBytes(text));
    if (message) return std::nullopt;
    return message.error().description;
}

// A valid overview with its optional fields unset. Tests fill in more fields or spoil binSeconds
// on their own copy.
Monitor::Overview smallOverview() {
    Monitor::Overview o;
    o.startSeconds = 0;
    o.binSeconds = 0.5;
    o.peaks = {255, 0, 0, 255};
    o.rms = {128, 0, 0, 128};
    return o;
}

// One message of every type, with every optional field present, and with every one absent.
std::vector<ControlMessage> everyMessage(bool optionalsPresent) {
    using M = ControlMessage;
    // The argument's type decides the optional's type, which is why callers write std::int64_t{12}
    // or std::string(...) instead of bare literals.
    const auto maybe = [&](auto value) -> std::optional<decltype(value)> {
        if (optionalsPresent) return value;
        return std::nullopt;
    };
    // Without optionals this stays as constructed, so the song message goes out with none of its
    // fields set.
    Monitor::SongInfo song;
    if (optionalsPresent) {
        // The last list is present but empty. It must come back that way, since an empty list and
        // an absent one compare as different values.
        song = {
            "Nocturne",
            33,
            2.5,
            12.25,
            "P-42",
            Monitor::Cycle{true, 8, 16.5, 5, 1, 9, 1},
            std::vector<Monitor::TrackState>{{1, "Piano", false, true}, {2, "Bass", true, false}},
            std::vector<std::int64_t>{1},
            std::vector<std::int64_t>{2, 3},
            std::vector<std::int64_t>{}};
    }
    auto overview = smallOverview();
    if (optionalsPresent) {
        overview.projectName = "Nocturne";
        overview.track = 2;
        overview.trackName = "Bass";
        overview.sourceStamp = 1765000000.5;
    }
    // The order is that of ControlMessage::Kind, and other tests index this list by kind, so a new
    // kind belongs at its own position. Several values sit at the top of their range: 0xFFFFFFFF
    // for 32 bits, 65535 for the port, and the largest 64-bit number in the ping, which a reader
    // going through double would round.
    return {
        M{Monitor::PairingOffer{"mac-1", "Studio", "mac", Platform::Bytes(32, 7)}},
        M{M::PairingProof{Platform::Bytes(16, 0xAB)}},
        M{M::PairingDecision{true}},
        M{Monitor::Hello{6, "Studio", "1.2.3"}},
        M{Monitor::StreamInfo{0xFFFFFFFF, 96000, 2, 65535, maybe(std::string("Nocturne"))}},
        M{M::Nack{7, {1201, 1202, 0xFFFFFFFF}}},
        M{Monitor::Playhead{maybe(std::int64_t{12}), maybe(3.5), maybe(20.25), true,
                            maybe(std::int64_t{4}), maybe(std::string("Drums"))}},
        M{M::Ping{std::numeric_limits<std::uint64_t>::max()}},
        M{M::Pong{0}},
        M{Monitor::Transport{1048576, -4410, true, maybe(98.5), maybe(std::int64_t{7}),
                             maybe(std::int64_t{8}), maybe(false)}},
        M{song},
        M{Monitor::TransportCommand{commandID, Action::loop, 10, 20.5, maybe(std::int64_t{3}),
                                    maybe(true)}},
        M{Monitor::TransportResult{commandID, Outcome::inspectorHidden}},
        M{overview},
        M{M::PairingProofUnavailable{}},
        M{M::Bye{}},
    };
}

}  // namespace

TEST(ControlMessage, EveryTypeRoundTripsThroughTheFramer) {
    for (const bool optionals : {true, false}) {
        const auto messages = everyMessage(optionals);
        // A kind added to the list has to be counted here as well.
        ASSERT_EQ(messages.size(), 16u);
        Monitor::ControlFramer framer;
        // The frames are joined and fed in a single call, so the messages must also come back in
        // order with nothing lost between them.
        Platform::Bytes stream;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(static_cast<std::size_t>(messages[i].kind()), i);
            const auto frame = Monitor::ControlFramer::frame(messages[i]);
            ASSERT_TRUE(frame) << messages[i].typeName();
            stream.insert(stream.end(), frame->begin(), frame->end());
        }
        const auto decoded = framer.feed(stream);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, messages) << "optionals " << optionals;
    }
}

TEST(ControlMessage, TypeNames) {
    // Spelled out rather than taken from the code, because these names go over the wire and
    // renaming one breaks the exchange with peers.
    const char* expected[] = {"pairingOffer",
                              "pairingProof",
                              "pairingDecision",
                              "hello",
                              "streamInfo",
                              "nack",
                              "playhead",
                              "ping",
                              "pong",
                              "transport",
                              "song",
                              "transportCommand",
                              "transportResult",
                              "overview",
                              "pairingProofUnavailable",
                              "bye"};
    const auto messages = everyMessage(false);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].typeName(), expected[i]);
        // The name a message reports and the "type" it writes must be the same string.
        EXPECT_EQ(messages[i].toJSON()->at("type"), expected[i]);
    }
    EXPECT_EQ(Monitor::Hello::currentProtocolVersion, 6);
}

// Every kind is read by its type name: a bare envelope misses the kind's payload key, or, for
// the kinds that carry nothing, is the whole message.
TEST(ControlMessage, EveryKindDecodesByItsTypeName) {
    const std::optional<std::string> missing[] = {"missing pairingOffer",
                                                  "missing pairingProof",
                                                  "missing pairingDecision",
                                                  "missing hello",
                                                  "missing streamInfo",
                                                  "missing sequences",
                                                  "missing playhead",
                                                  "missing t",
                                                  "missing t",
                                                  "missing transport",
                                                  "missing song",
                                                  "missing command",
                                                  "missing result",
                                                  "missing overview",
                                                  std::nullopt,
                                                  std::nullopt,
                                                  "missing pairingCommitment",
                                                  "missing pairingNonce"};
    ASSERT_EQ(std::size(missing), ControlMessage::kindCount);
    for (std::size_t i = 0; i < ControlMessage::kindCount; ++i) {
        const auto kind = static_cast<ControlMessage::Kind>(i);
        const auto text = json{{"type", ControlMessage::typeName(kind)}}.dump();
        EXPECT_EQ(failureOf(text), missing[i]) << text;
        if (!missing[i]) {
            EXPECT_EQ(ControlMessage::decode(Platform::asBytes(text))->kind(), kind);
        }
    }
}

// Hand-written from the message tables in tests/fixtures/control; not produced by the encoder.
TEST(ControlMessage, GoldenFixturesDecodeToTheExpectedValues) {
    using M = ControlMessage;
    // Throwing makes an unreadable fixture fail the test with its name and the decoder's reason,
    // and lets the lambda return a plain message for comparison.
    auto fixture = [](const std::string& name) {
        const auto bytes = TestSupport::readFixture("control/" + name + ".json");
        auto message = M::decode(bytes);
        if (!message) throw std::runtime_error(name + ": " + message.error().description);
        return *message;
    };
    const M offer{Monitor::PairingOffer{
        "phone-A", "Aki's phone", "ios",
        *Platform::base64Decoded("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=")}};
    EXPECT_EQ(fixture("pairingOffer"), offer);
    EXPECT_EQ(fixture("nack"), (M{M::Nack{7, {1201, 1202}}}));
    // The last field is missing from the fixture and must read as absent, not as false.
    const M transport{Monitor::Transport{1048576, -4410, true, 98.5, 7, 8, std::nullopt}};
    EXPECT_EQ(fixture("transport"), transport);
    Monitor::SongInfo song{
        "Nocturne",
        33,
        2.5,
        12.25,
        "P-42",
        Monitor::Cycle{true, 8, 16.5, 5, 1, 9, 1},
        std::vector<Monitor::TrackState>{{1, "Piano", false, false}, {2, "Bass", true, false}},
        std::vector<std::int64_t>{1},
        std::vector<std::int64_t>{2},
        std::vector<std::int64_t>{}};
    EXPECT_EQ(fixture("song"), M{song});
    // These actions take no arguments, so each of the four argument fields must come back empty.
    const std::pair<const char*, Action> actions[] = {
        {"play", Action::play},     {"stop", Action::stop},       {"overview", Action::overview},
        {"loopOn", Action::loopOn}, {"loopOff", Action::loopOff}, {"clearSolo", Action::clearSolo}};
    for (const auto& [name, action] : actions) {
        EXPECT_EQ(fixture(std::string("command-") + name),
                  M{(Monitor::TransportCommand{commandID, action, {}, {}, {}, {}})})
            << name;
    }
    EXPECT_EQ(fixture("command-seek"),
              M{(Monitor::TransportCommand{commandID, Action::seek, 86399.9, {}, {}, {}})});
    EXPECT_EQ(fixture("command-loop"),
              M{(Monitor::TransportCommand{commandID, Action::loop, 10, 20.5, {}, {}})});
    // Here `on` is false but present, which is different from leaving it out: a solo command
    // without it is refused.
    EXPECT_EQ(fixture("command-solo"),
              M{(Monitor::TransportCommand{commandID, Action::solo, {}, {}, 9999, false})});
    EXPECT_EQ(fixture("transportResult"),
              M{(Monitor::TransportResult{commandID, Outcome::appNotResponding})});
    auto overview = smallOverview();
    overview.rms = {128, 0, 0, 128};
    overview.projectName = "Nocturne";
    overview.track = 2;
    overview.trackName = "Bass";
    overview.sourceStamp = 1765000000.5;
    EXPECT_EQ(fixture("overview"), M{overview});
    EXPECT_EQ(fixture("bye"), M{M::Bye{}});
}

// Compares whole texts, which fixes several habits at once: keys in alphabetical order, no spaces,
// and absent optionals left out rather than written as null. The id is given in lower case and
// must be written in upper case.
TEST(ControlMessage, WrittenFormsFollowTheConventions) {
    const auto command = ControlMessage{Monitor::TransportCommand{
        *Platform::UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"),
        Action::seek,
        1.5,
        {},
        {},
        {}}};
    EXPECT_EQ(
        *command.encoded(),
        R"({"command":{"action":"seek","id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","seconds":1.5},"type":"transportCommand"})");
    const ControlMessage nack{ControlMessage::Nack{7, {1201, 1202}}};
    EXPECT_EQ(*nack.encoded(), R"({"sequences":[1201,1202],"streamID":7,"type":"nack"})");
    // 16 bytes are five groups of three and one left over, so the base64 text has 24 characters
    // and ends in two padding signs.
    EXPECT_EQ(*ControlMessage{ControlMessage::PairingProof{Platform::Bytes(16, 0)}}.encoded(),
              R"({"pairingProof":"AAAAAAAAAAAAAAAAAAAAAA==","type":"pairingProof"})");
    EXPECT_EQ(*ControlMessage{ControlMessage::Bye{}}.encoded(), R"({"type":"bye"})");
}

// JSON has no form for these numbers, and nlohmann's writer would put null in their place. For an
// optional field such as the tempo, the reader would take that as absent, so encoding has to fail
// instead of silently changing the message.
TEST(ControlMessage, NonFiniteNumbersFailToEncode) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double bad : values) {
        EXPECT_FALSE((ControlMessage{Monitor::Transport{0, 0, true, bad, {}, {}, {}}}.encoded()));
        auto overview = smallOverview();
        overview.binSeconds = bad;
        EXPECT_FALSE(ControlMessage{overview}.encoded());
        // The failure must also come through framing, so no frame is produced around a half-valid
        // message.
        EXPECT_FALSE(Monitor::ControlFramer::frame(
            ControlMessage{Monitor::Playhead{{}, bad, {}, false, {}, {}}}));
    }
    EXPECT_FALSE((ControlMessage{Monitor::Hello{6, "\xff\xfe", "1"}}.encoded()));  // not UTF-8
}

TEST(ControlMessage, DecodingChecksAndLimits) {
    // Everything but the number of sequences is valid, so a refusal can come from the count alone.
    auto nack = [](std::size_t count) {
        json o = {{"type", "nack"}, {"streamID", 1}, {"sequences", json::array()}};
        for (std::size_t i = 0; i < count; ++i) o["sequences"].push_back(i);
        return o.dump();
    };
    // The text is proper base64 for any size, which leaves the decoded length as the one thing
    // being tested.
    auto proof = [](std::size_t bytes) {
        return json{{"type", "pairingProof"},
                    {"pairingProof", Platform::base64Encoded(Platform::Bytes(bytes, 1))}}
            .dump();
    };
    // A letter is passed as a string because it may take several bytes or even several code
    // points. 512 of the three-byte letters make 1536 bytes and still pass, so the limit counts
    // neither bytes nor code points but what a reader sees as characters.
    auto song = [](int letters, const char* letter) {
        std::string name;
        for (int i = 0; i < letters; ++i) name += letter;
        return json{{"type", "song"}, {"song", {{"projectName", name}}}}.dump();
    };
    // Adds a valid id, so that a refusal comes from the action or its arguments.
    auto command = [](json fields) {
        fields["id"] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
        return json{{"type", "transportCommand"}, {"command", fields}}.dump();
    };
    struct Case {
        std::string text;
        std::optional<std::string> failure;  // absent: decodes
    };
    // Pairs of rows stand on either side of each limit. A proof has exactly 16 bytes, a nack up to
    // 1024 sequences, a name up to 512 characters. Seek needs seconds from 0 to below 86400:
    // 86399.9 passes, 86400 and -0.5 do not. Loop needs both ends with the end after the start, so
    // 10 to 10 fails and 10 to 10.5 passes. Solo needs a track from 1 to 9999 and `on`. Arguments
    // an action does not use go unchecked, as with play and -7 seconds, and unknown extra keys are
    // ignored.
    const Case cases[] = {
        {R"({"type":"bye"})", {}},
        {R"({"type":"pairingProofUnavailable","extra":[1,2,{"x":null}]})", {}},
        {proof(15), "bad proof length"},
        {proof(16), {}},
        {proof(17), "bad proof length"},
        {nack(0), {}},
        {nack(1024), {}},
        {nack(1025), "too many sequences"},
        {song(512, "\xE3\x81\x82"), {}},  // multi-byte letters count as one each
        {song(513, "\xE3\x81\x82"), "name too long"},
        {song(512, "e\xCC\x81"), {}},  // e + combining accent: one character
        {song(513, "a"), "name too long"},
        {R"({"type":"song","song":{}})", {}},
        {command({{"action", "seek"}, {"seconds", 86399.9}}), {}},
        {command({{"action", "seek"}, {"seconds", 86400}}), "bad command"},
        {command({{"action", "seek"}, {"seconds", -0.5}}), "bad command"},
        {command({{"action", "seek"}}), "bad command"},
        {command({{"action", "loop"}, {"seconds", 10}, {"endSeconds", 10}}), "bad command"},
        {command({{"action", "loop"}, {"seconds", 10}, {"endSeconds", 10.5}}), {}},
        {command({{"action", "loop"}, {"endSeconds", 10.5}}), "bad command"},
        {command({{"action", "solo"}, {"track", 0}, {"on", true}}), "bad command"},
        {command({{"action", "solo"}, {"track", 10000}, {"on", true}}), "bad command"},
        {command({{"action", "solo"}, {"track", 5}}), "bad command"},
        {command({{"action", "solo"}, {"track", 9999}, {"on", false}}), {}},
        {command({{"action", "clearSolo"}}), {}},
        {command({{"action", "play"}, {"seconds", -7}}), {}},
        {command({{"action", "rewind"}}), "unknown action"},
        {R"({"type":"transportResult","result":{"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","outcome":"maybe"}})",
         "unknown outcome"},
        {R"({"type":"overview","overview":{"startSeconds":0,"binSeconds":0.001,"peaks":"AA==","rms":"AA=="}})",
         "bad overview"},
    };
    // The text in the failure message is cut at 120 characters because some cases run to
    // thousands.
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.text), c.failure) << c.text.substr(0, 120);
}

TEST(ControlMessage, NullsIntegersAndValueForms) {
    // Supplies the fields that are right in each row and closes both objects, so the rows show
    // just the part that varies.
    const auto stream = [](const std::string& fields) {
        return R"({"type":"streamInfo","streamInfo":{"streamID":1,"sampleRate":48000,)" + fields +
               "}}";
    };
    struct Case {
        std::string text;
        bool decodes;
    };
    // Whole numbers may be written as 2.0 or -0, but fractions, strings and values outside the
    // field's type are refused. The lowest 64-bit songSample passes. One below it does not fit an
    // integer, and as a double it rounds to exactly -2^63, so a range test on the rounded value
    // alone would let it in. Base64 must be padded, use the standard alphabet and leave its unused
    // last bits zero. Ids need their hyphens but may be in lower case, while type names must match
    // in case.
    const Case cases[] = {
        {stream(R"("channels":2,"udpPort":5000,"projectName":null)"),
         true},                                             // null optional: absent
        {stream(R"("channels":2,"udpPort":null)"), false},  // null required
        {stream(R"("channels":2)"), false},                 // missing required
        {stream(R"("channels":2,"udpPort":-1)"), false},
        {stream(R"("channels":256,"udpPort":5000)"), false},
        {stream(R"("channels":2,"udpPort":65536)"), false},
        {stream(R"("channels":2.0,"udpPort":5000)"), true},  // a whole number
        {stream(R"("channels":2.5,"udpPort":5000)"), false},
        {stream(R"("channels":"2","udpPort":5000)"), false},
        {stream(R"("channels":-0,"udpPort":5000)"), true},
        {R"({"type":"ping","t":18446744073709551615})", true},
        {R"({"type":"ping","t":18446744073709551616})", false},
        {R"({"type":"ping","t":-1})", false},
        {R"({"type":"transport","transport":{"streamPosition":0,"songSample":-9223372036854775808,"isPlaying":false}})",
         true},
        {R"({"type":"transport","transport":{"streamPosition":0,"songSample":0,"isPlaying":0}})",
         false},
        {R"({"type":"transport","transport":{"streamPosition":0,"songSample":-9223372036854775809,"isPlaying":false}})",
         false},
        {R"({"type":"transport","transport":{"streamPosition":0,"songSample":-9.3e18,"isPlaying":false}})",
         false},
        {R"({"type":"transport","transport":{"streamPosition":0,"songSample":-9.2e18,"isPlaying":false}})",
         true},
        {R"({"type":"pairingDecision","pairingDecision":"yes"})", false},
        {R"({"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAAAA"})",
         false},  // no padding
        {R"({"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAAAB=="})",
         false},  // stray bits
        {R"({"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAA-_=="})",
         false},  // URL alphabet
        {R"({"type":"transportResult","result":{"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","outcome":"done"}})",
         true},
        {R"({"type":"transportResult","result":{"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","outcome":"done"}})",
         false},
        {R"({"type":"Bye"})", false},
        {R"({"kind":"bye"})", false},
        {R"(["bye"])", false},
        {R"({"type":"bye","type":"ping","t":1})", true},  // duplicate keys: the last one holds
    };
    // Compares just success or failure; the wording of these errors is left open.
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.text).has_value(), !c.decodes) << c.text;
}

TEST(ControlMessage, BadInputNeverCrashes) {
    // 100000 nested arrays, once unclosed and once balanced. A reader that recurses for each level
    // could run out of stack, so both must end in an ordinary error.
    std::string deep(100000, '[');
    std::string balanced = deep + std::string(100000, ']');
    std::string escapes = R"({"type":"hello","hello":{"deviceName":")";
    std::size_t escaped = 0;
    // Each escape takes six bytes of text. Starting from 39 bytes, 10907 of them reach 65481, and
    // the 40-byte tail brings the total to 65521, still within the frame limit of 65536.
    for (; escapes.size() < 65480; ++escaped) escapes += "\\u00e9";
    escapes += R"(","appVersion":"1","protocolVersion":6}})";
    // Some of these are valid JSON but no message, such as null and -0. 1e400 is too large for a
    // double. The stray \xff sits under a key that bye does not use and still spoils the message,
    // so the whole text is checked, not just the fields that are read. The last string gives its
    // length because it starts with a zero byte.
    const std::string cases[] = {
        "",
        "{",
        "null",
        "1e400",
        "-0",
        deep,
        balanced,
        R"({"type":"tempo","x":1e400})",
        std::string("{\"type\":\"bye\",\"x\":\"\xff\"}"),
        std::string("\x00\x01\x02", 3),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(ControlMessage::decode(Platform::asBytes(text))) << text.substr(0, 40);
    }
    const auto hello = ControlMessage::decode(Platform::asBytes(escapes));
    ASSERT_TRUE(hello);
    // Each six-byte escape shrinks to two bytes, so the name has 21814 bytes. Its 10907 characters
    // also show that the 512-character limit on a song's project name does not apply to a device
    // name.
    EXPECT_EQ(std::get<Monitor::Hello>(hello->payload).deviceName.size(),
              2 * escaped);  // é, 2 bytes
    EXPECT_LE(escapes.size(), std::size_t{Monitor::ControlFramer::maxMessageBytes});
}

TEST(SongInfo, EstimatedEndSeconds) {
    struct Case {
        std::optional<std::int64_t> endBar;
        std::optional<double> endBeat;
        double tempo;
        std::int64_t numerator, denominator;
        std::optional<double> seconds;
    };
    // Bars and beats count from 1, and a missing beat means the start of the bar. Bar 3 beat 2 in
    // 4/4 lies 2 × 4 + 1 = 9 beats in; at 120 a quarter lasts 0.5 seconds, giving 4.5. The tempo
    // counts quarters, so beats are scaled by 4 / denominator: four bars of 6/8 are 24 eighths or
    // 12 quarters, 12 seconds at 60. With no bar, a bar below 1, a zero tempo or metre, or a
    // number that is not finite, there is no estimate.
    const Case cases[] = {
        {1, {}, 120, 4, 4, 0.0},
        {3, 2.0, 120, 4, 4, 4.5},
        {3, 0.5, 120, 4, 4, 4.0},  // a beat below 1 counts as 1
        {5, 1, 60, 6, 8, 12.0},    // eighth-note beats: 6 × 4 × 0.5 quarters
        {{}, 2.0, 120, 4, 4, {}},
        {0, {}, 120, 4, 4, {}},
        {3, {}, 0, 4, 4, {}},
        {3, {}, 120, 0, 4, {}},
        {3, {}, 120, 4, 0, {}},
        {3, {}, std::numeric_limits<double>::quiet_NaN(), 4, 4, {}},
        {3, std::numeric_limits<double>::infinity(), 120, 4, 4, {}},
    };
    for (const auto& c : cases) {
        Monitor::SongInfo song;
        song.endBar = c.endBar;
        song.endBeat = c.endBeat;
        // Prints the bar to point out the row, with -1 standing for no bar.
        EXPECT_EQ(song.estimatedEndSeconds(c.tempo, c.numerator, c.denominator), c.seconds)
            << (c.endBar ? *c.endBar : -1);
    }
}

// Records read on their own (as registry files hold them) get none of the envelope's checks.
TEST(ControlJSON, RecordsAloneSkipTheEnvelopeChecks) {
    const json seekWithoutSeconds = {{"id", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
                                     {"action", "seek"}};
    const auto command =
        Monitor::ControlJSON::fromJSON<Monitor::TransportCommand>(seekWithoutSeconds);
    ASSERT_TRUE(command);
    // Reading succeeds because each field that is present has the right type; whether the action
    // has the arguments it needs is a separate question the caller must ask.
    EXPECT_FALSE(command->isValid());

    // 600 characters would be "name too long" inside a song message.
    const json longName = {{"projectName", std::string(600, 'x')}};
    EXPECT_TRUE(Monitor::ControlJSON::fromJSON<Monitor::SongInfo>(longName));

    auto invalid = smallOverview();
    invalid.binSeconds = 0.001;
    // Writing does not check the range either, so a record outside the limits survives the trip to
    // JSON and back unchanged.
    const auto written = Monitor::ControlJSON::toJSON(invalid);
    ASSERT_TRUE(written);
    EXPECT_EQ(Monitor::ControlJSON::fromJSON<Monitor::Overview>(*written), invalid);

    const json playhead = json::parse(
        R"({"bar":12,"beat":3.5,"seconds":20.25,"isPlaying":true,"trackNumber":4,"trackName":"Drums"})");
    const Monitor::Playhead expected{12, 3.5, 20.25, true, 4, std::string("Drums")};
    EXPECT_EQ(Monitor::ControlJSON::fromJSON<Monitor::Playhead>(playhead), expected);
    // Shape is still checked: a record has to be an object, even though each Playhead field except
    // isPlaying is optional.
    EXPECT_FALSE(Monitor::ControlJSON::fromJSON<Monitor::Playhead>(json::array()));
}
