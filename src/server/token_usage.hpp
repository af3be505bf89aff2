#pragma once
// The token usage a model server reports in a JSON answer or event: "usage" with "prompt_tokens" and
// "completion_tokens". Each number is present only when it is a non-negative integer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quellbox::server {

struct TokenUsage {
    bool parsed = false;  // the text was JSON at all
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
};

TokenUsage read_token_usage(std::string_view json);

// A chat completion's usage, and whether it answers anything: a "choices" array with an entry.
struct AnswerReading {
    TokenUsage usage;
    bool has_choices = false;
};

AnswerReading read_answer(std::string_view json);

}  // namespace quellbox::server
