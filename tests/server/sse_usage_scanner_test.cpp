/*
 * Feeds SseUsageScanner hand-written event-stream text and compares the usage pairs it returns
 * with an expected list. The text goes in whole, cut in two at each offset, byte by byte, and as a
 * line over the cap, so the tests cover both which lines count and how an unfinished line is
 * carried from one feed to the next. The scanner holds that unfinished line as state, so each run
 * starts with a fresh one.
 */
#include "server/sse_usage_scanner.hpp"

#include <gtest/gtest.h>

namespace quellbox::server {
namespace {

// Joins the results of successive feeds, so one expected list fits however the text was cut.
std::vector<StreamUsage> feed_all(SseUsageScanner& scanner, const std::vector<std::string>& chunks) {
    std::vector<StreamUsage> all;
    for (const std::string& chunk : chunks) {
        for (const StreamUsage& usage : scanner.feed(chunk)) all.push_back(usage);
    }
    return all;
}

// Two of these lines count. The pair 12 and 0 counts although one number is zero and a CR precedes
// the line feed. A pair of two zeros gives nothing, nor does a missing, negative, fractional or
// quoted number, or a "data:" without a space after it.
const std::string kStream =
    "event: message\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
    ": a comment\r\n"
    "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":0}}\r\n\r\n"
    "data:{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"
    "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
    "data: {\"usage\":{\"completion_tokens\":5}}\n"
    "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":5}}\n"
    "data: {\"usage\":{\"prompt_tokens\":1.5,\"completion_tokens\":5}}\n"
    "data: {\"usage\":{\"prompt_tokens\":\"3\",\"completion_tokens\":5}}\n"
    "data: not json\n"
    "data: {\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":7}}\n"
    "data: [DONE]\n"
    "data: {\"usage\":{\"prompt_tokens\":99,\"completion_tokens\":99}}";  // no line feed: never examined

const std::vector<StreamUsage> kExpected{{12, 0}, {30, 7}};

TEST(SseUsageScannerTest, CountsOnlyCompleteDataLinesWithTwoUsableNumbers) {
    SseUsageScanner scanner;
    EXPECT_EQ(feed_all(scanner, {kStream}), kExpected);
}

TEST(SseUsageScannerTest, SplittingAtEveryByteGivesTheSameCounts) {
    // Both ends of the range are included, so an empty first chunk and an empty last chunk are
    // tried too.
    for (std::size_t split = 0; split <= kStream.size(); ++split) {
        SseUsageScanner scanner;
        EXPECT_EQ(feed_all(scanner, {kStream.substr(0, split), kStream.substr(split)}), kExpected) << split;
    }
    std::vector<std::string> bytes;
    for (char c : kStream) bytes.emplace_back(1, c);
    SseUsageScanner scanner;
    EXPECT_EQ(feed_all(scanner, bytes), kExpected);
}

TEST(SseUsageScannerTest, UnfinishedLineOverTheCapIsDropped) {
    SseUsageScanner scanner;
    std::string usage = "{\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":4}}";
    // The padding brings the line to exactly 70000 bytes. Trailing spaces are valid JSON
    // whitespace, so only the length keeps this usage from counting; had the line been kept, the
    // last feed below would return two entries instead of one.
    std::string long_line = "data: " + usage + std::string(70000 - 6 - usage.size(), ' ');
    EXPECT_TRUE(scanner.feed(long_line.substr(0, 40000)).empty());
    EXPECT_TRUE(scanner.feed(long_line.substr(40000)).empty());
    EXPECT_EQ(scanner.held_bytes(), 0u);
    // The line feed now ends a fragment, which is not an event.
    EXPECT_TRUE(scanner.feed("\ndata: " + usage + "\n").size() == 1);
    EXPECT_LE(scanner.held_bytes(), SseUsageScanner::kMaxHeldBytes);
}

// Events are passed over without parsing only when they cannot hold a usage object; whatever the
// spelling, counting stays that of a full parse.
TEST(SseUsageScannerTest, CountsTheSameWhateverTheUsageMemberLooksLike) {
    struct Case {
        const char* data;
        std::vector<StreamUsage> expected;
    };
    const Case cases[] = {
        {R"({"choices":[{"delta":{"content":"hi"}}],"usage":null})", {}},
        {R"({"usage" :	{"prompt_tokens":2,"completion_tokens":3}})", {{2, 3}}},
        {R"({"\u0075sage":{"prompt_tokens":4,"completion_tokens":5}})", {{4, 5}}},
        {R"({"choices":[{"delta":{"content":"the \"usage\": {\"prompt_tokens\":1} text"}}]})", {}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":null})", {}},
        {R"({"usage":null,"usage":{"prompt_tokens":6,"completion_tokens":7}})", {{6, 7}}},
        {R"({"x":{"usage":{"prompt_tokens":8,"completion_tokens":9}}})", {}},
    };
    for (const Case& c : cases) {
        SseUsageScanner scanner;
        EXPECT_EQ(scanner.feed("data: " + std::string(c.data) + "\n"), c.expected) << c.data;
    }
}

}  // namespace
}  // namespace quellbox::server
