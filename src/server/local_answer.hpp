#pragma once
// The answers the non-streaming road gives without calling the upstream: the fixed local completion for
// requests handled on the workstation, and the cache answer. Compact JSON with members sorted by key.
// Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat_message.hpp"

namespace quellbox::server {

inline constexpr std::uint64_t kLocalCompletionTokens = 8;

// The prompt tokens of a local answer: per message, its text content's bytes divided by 4 (rounded
// down), summed.
std::uint64_t estimate_prompt_tokens(const std::vector<types::ChatMessage>& messages);

// The chat completion "Task handled locally by QUELLBOX." from `model`, created at `created` (seconds
// since the Unix epoch), with the estimated usage.
std::string local_completion_body(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created);

// {"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}}
std::string cache_answer_body();

}  // namespace quellbox::server
