// The answers of the non-streaming road that never reach the upstream.
#include "server/local_answer.hpp"

#include <gtest/gtest.h>

namespace quellbox::server {
namespace {

using types::ChatMessage;
using types::MessageContent;
using types::MessageRole;

// Checks two functions that need no server: the prompt-token estimate and the body of the fixed
// local completion. A table of conversations runs through one parameterised test that compares the
// estimate with the number in the case, and a separate test compares the completion body byte for
// byte.
struct EstimateCase {
    std::string name;
    std::vector<ChatMessage> messages;
    std::uint64_t tokens;
};

void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.name; }

class EstimatePromptTokens : public testing::TestWithParam<EstimateCase> {};

TEST_P(EstimatePromptTokens, DividesEachMessageOnItsOwn) {
    EXPECT_EQ(estimate_prompt_tokens(GetParam().messages), GetParam().tokens);
}

ChatMessage text(MessageRole role, std::string content) {
    return {.role = role, .content = {std::move(content)}};
}

// Shared by the two image cases, where its long URL must add nothing to the estimate.
const types::ImageUrlPart kImage{types::ImageUrl{"https://x/a-long-image-url.png", std::nullopt}};

INSTANTIATE_TEST_SUITE_P(
    Conversations, EstimatePromptTokens,
    testing::Values(EstimateCase{"None", {}, 0},
                    // 0 + 1 + 2, where dividing the sum (17 / 4) would give 4.
                    EstimateCase{"RoundedDownPerMessage",
                                 {text(MessageRole::system, "abc"), text(MessageRole::user, "abcd"),
                                  text(MessageRole::assistant, "abcdefghij")},
                                 3},
                    EstimateCase{"BytesNotCharacters", {text(MessageRole::user, "\xc3\xa9\xc3\xa9")}, 1},
                    EstimateCase{"PartsJoinedImagesNotCounted",
                                 {{.role = MessageRole::user,
                                   .content = {MessageContent::Parts{types::TextPart{"abcd"}, kImage,
                                                                     types::TextPart{"efg"}}}}},
                                 2},
                    EstimateCase{"ImagesOnly",
                                 {{.role = MessageRole::user, .content = {MessageContent::Parts{kImage}}}},
                                 0},
                    EstimateCase{"HowManyFiles", {text(MessageRole::user, "how many files are in src?")}, 6}),
    [](const testing::TestParamInfo<EstimateCase>& info) { return info.param.name; });

TEST(LocalAnswers, AreCompactWithSortedMembers) {
    EXPECT_EQ(
        local_completion_body("qwen \"local\"", 6, 1700000000),
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUELLBOX.","role":"assistant"}}],)"
        R"("created":1700000000,"id":"quellbox-local","model":"qwen \"local\"","object":"chat.completion",)"
        R"("usage":{"completion_tokens":8,"prompt_tokens":6,"total_tokens":14}})");
}

}  // namespace
}  // namespace quellbox::server
