#pragma once
// The answers the pipeline road gives without calling a model server: the fixed local completion (when
// the local-fallback setting asks for it), and the cache answer. Compact JSON with members sorted by key.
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

// The same completion as server-sent events, for a streamed request: one chunk carrying the whole
// message, its finish reason and usage, then "data: [DONE]".
std::string local_completion_events(std::string_view model, std::uint64_t prompt_tokens,
                                    std::uint64_t created);

}  // namespace quellbox::server
