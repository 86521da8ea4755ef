#include "Monitor/net/MonitorService.h"

#include <gtest/gtest.h>

#include "Hex.h"

namespace Monitor {
namespace {

TEST(MonitorService, TCPParametersAskForNoDelayKeepAliveAndAConnectTimeOut) {
    const auto parameters = MonitorService::tcpParameters();
    EXPECT_FALSE(parameters.tls);
    EXPECT_TRUE(parameters.noDelay);
    EXPECT_TRUE(parameters.keepAlive);
    EXPECT_EQ(parameters.keepAliveIdleSeconds, 5);
    EXPECT_EQ(parameters.keepAliveIntervalSeconds, 2);
    EXPECT_EQ(parameters.keepAliveCount, 3);
    EXPECT_EQ(parameters.connectionTimeoutSeconds, 10);
    EXPECT_FALSE(parameters.includePeerToPeer);
}

TEST(MonitorService, TXTRecordsAreLengthPrefixedEntriesCutByWholeCharacters) {
    const std::string e = "\xC3\xA9";  // é: two bytes
    // A family of four with skin tones and joiners: one character of 41 bytes.
    const std::string family =
        "\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBB\xE2\x80\x8D"
        "\xF0\x9F\x91\xA7\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA6\xF0\x9F\x8F\xBB";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::size_t> entryLengths;
        std::string lastValueEnd;
    };
    const std::vector<Row> rows{
        {"empty", {}, {}, ""},
        {"short", {{"id", "x"}, {"v", "6"}}, {4, 3}, "6"},
        {"exactly 255", {{"name", std::string(250, 'a')}}, {255}, "a"},
        {"ascii cut", {{"name", std::string(295, 'a')}}, {255}, "a"},
        {"two-byte cut", {{"name", std::string(248, 'a') + e + e + e}}, {255}, "a" + e},
        {"cluster kept whole", {{"name", std::string(200, 'a') + family + family}}, {246}, family},
        {"cluster dropped whole", {{"name", std::string(230, 'a') + family}}, {235}, "a"},
        {"empty value", {{"id", ""}}, {3}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto record = MonitorService::txtRecordData(row.pairs);
        std::size_t offset = 0;
        std::string lastValue;
        for (std::size_t i = 0; i < row.entryLengths.size(); ++i) {
            ASSERT_LT(offset, record.size());
            const auto length = record[offset];
            EXPECT_EQ(length, row.entryLengths[i]);
            const std::string entry(
                record.begin() + static_cast<std::ptrdiff_t>(offset + 1),
                record.begin() + static_cast<std::ptrdiff_t>(offset + 1 + length));
            EXPECT_EQ(entry.substr(0, row.pairs[i].first.size() + 1), row.pairs[i].first + "=");
            lastValue = entry.substr(row.pairs[i].first.size() + 1);
            EXPECT_EQ(row.pairs[i].second.rfind(lastValue, 0), 0u);
            offset += 1 + length;
        }
        EXPECT_EQ(offset, record.size());
        EXPECT_EQ(lastValue.substr(lastValue.size() - row.lastValueEnd.size()), row.lastValueEnd);
    }
    EXPECT_EQ(MonitorService::txtRecordData({{"id", "x"}, {"v", "6"}}),
              TestSupport::fromHex("0469643d78"
                                   "03763d36"));
}

}  // namespace
}  // namespace Monitor
