#include "server/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::server {
namespace {

// An answer with usage, beside a member nested so that the document is `depth` levels deep.
std::string answer_nested(std::size_t depth) {
    // The root object is the first level and the brackets add depth - 1 more, so a depth of 2
    // gives "extra":[]. The depth must be at least 1, or the subtraction would wrap round.
    return R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

// The parameter is the nesting depth of the document.
class NestedAnswer : public ::testing::TestWithParam<std::size_t> {};

// The limit is the one of the wire records' reader: whatever they accept has its usage counted.
TEST_P(NestedAnswer, IsReadUpToTheWireRecordsDepth) {
    const std::size_t depth = GetParam();
    const TokenUsage usage = read_token_usage(answer_nested(depth));
    // At 129 levels the numbers must be empty too, although "usage" stands before the nested
    // member and could have been read by then.
    const bool within = depth <= 128;
    EXPECT_EQ(usage.parsed, within);
    EXPECT_EQ(usage.prompt_tokens, within ? std::optional<std::uint64_t>(3) : std::nullopt);
    EXPECT_EQ(usage.completion_tokens, within ? std::optional<std::uint64_t>(4) : std::nullopt);
}

// 128 and 129 stand on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Depths, NestedAnswer, ::testing::Values(2, 33, 64, 128, 129, 1000));

TEST(TokenUsage, CountsOnlyNonNegativeIntegersOfTheRootsUsageObject) {
    // 2.0 is refused although its value is whole, and neither the 9 inside "choices" nor the
    // nested 5 stands in for the unusable numbers.
    const TokenUsage usage = read_token_usage(
        R"({"choices":[{"usage":{"prompt_tokens":9}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.0,)"
        R"("nested":{"prompt_tokens":5}}})");
    EXPECT_TRUE(usage.parsed);
    EXPECT_EQ(usage.prompt_tokens, std::nullopt);
    EXPECT_EQ(usage.completion_tokens, std::nullopt);
}

// "-0" is an integer, zero; "-0.0" and "0.0" are floats however integral their value.
TEST(TokenUsage, MinusZeroCountsAsZeroButNoFloatDoes) {
    const TokenUsage zero = read_token_usage(R"({"usage":{"prompt_tokens":-0,"completion_tokens":-0.0}})");
    EXPECT_EQ(zero.prompt_tokens, std::optional<std::uint64_t>(0));
    EXPECT_EQ(zero.completion_tokens, std::nullopt);
    const TokenUsage floats = read_token_usage(R"({"usage":{"prompt_tokens":0.0,"completion_tokens":-0e0}})");
    EXPECT_EQ(floats.prompt_tokens, std::nullopt);
    EXPECT_EQ(floats.completion_tokens, std::nullopt);
}

TEST(TokenUsage, ReadsEscapedNamesAndNumbersBeyondSignedRange) {
    const TokenUsage usage = read_token_usage(
        R"({"\u0075sage":{"prompt_tokens":18446744073709551615,"completion_\u0074okens":0}})");
    EXPECT_EQ(usage.prompt_tokens, std::optional<std::uint64_t>(18446744073709551615u));
    EXPECT_EQ(usage.completion_tokens, std::optional<std::uint64_t>(0));
}

TEST(TokenUsage, TheLastOfRepeatedMembersCounts) {
    // The second "usage" replaces the first as a whole, so its missing completion count is not
    // filled in with the earlier 2. Within it, "x" replaces the 3.
    const TokenUsage usage = read_token_usage(
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":3,"prompt_tokens":"x"}})");
    EXPECT_EQ(usage.prompt_tokens, std::nullopt);
    EXPECT_EQ(usage.completion_tokens, std::nullopt);
    const TokenUsage replaced = read_token_usage(R"({"usage":{"prompt_tokens":1},"usage":null})");
    EXPECT_TRUE(replaced.parsed);
    EXPECT_EQ(replaced.prompt_tokens, std::nullopt);
}

TEST(TokenUsage, TextThatIsNotOneJsonDocumentIsNotParsed) {
    // A second document after the first fails, as does a missing closing brace. Space around a
    // document is allowed, and its root may be an array.
    EXPECT_FALSE(read_token_usage(R"({"usage":{"prompt_tokens":1}} {})").parsed);
    EXPECT_FALSE(read_token_usage(R"({"usage":{"prompt_tokens":1})").parsed);
    EXPECT_FALSE(read_token_usage("").parsed);
    EXPECT_TRUE(read_token_usage(" [1, 2] ").parsed);
}

TEST(AnswerReading, HasChoicesWhenTheRootsChoicesArrayHasAnEntry) {
    // An entry of any kind will do, even an empty array.
    EXPECT_TRUE(read_answer(R"({"choices":[[]]})").has_choices);
    EXPECT_TRUE(read_answer(R"({"choices":[{"message":{"content":[1,2]}}],"usage":{}})").has_choices);
    EXPECT_FALSE(read_answer(R"({"choices":[]})").has_choices);
    EXPECT_FALSE(read_answer(R"({"choices":{"0":1}})").has_choices);
    EXPECT_FALSE(read_answer(R"({"choices":[1],"choices":null})").has_choices);
    EXPECT_FALSE(read_answer(R"({"data":{"choices":[1]}})").has_choices);
    EXPECT_FALSE(read_answer(R"([{"choices":[1]}])").has_choices);
}

}  // namespace
}  // namespace quellbox::server
