#include "server/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::server {
namespace {

// An answer with usage, beside a member nested so that the document is `depth` levels deep.
std::string answer_nested(std::size_t depth) {
    return R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

class NestedAnswer : public ::testing::TestWithParam<std::size_t> {};

// The limit is the one of the wire records' reader: whatever they accept has its usage counted.
TEST_P(NestedAnswer, IsReadUpToTheWireRecordsDepth) {
    const std::size_t depth = GetParam();
    const TokenUsage usage = read_token_usage(answer_nested(depth));
    const bool within = depth <= 128;
    EXPECT_EQ(usage.parsed, within);
    EXPECT_EQ(usage.prompt_tokens, within ? std::optional<std::uint64_t>(3) : std::nullopt);
    EXPECT_EQ(usage.completion_tokens, within ? std::optional<std::uint64_t>(4) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Depths, NestedAnswer, ::testing::Values(2, 33, 64, 128, 129, 1000));

}  // namespace
}  // namespace quellbox::server
