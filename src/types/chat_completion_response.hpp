#pragma once
// ChatCompletionResponse: a non-streamed chat-completions answer, as read from the local LLM server.
// Read only, every member required. Plain copyable values.

#include <cstdint>
#include <string>
#include <vector>

#include "types/chat_message.hpp"

namespace quellbox::types {

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;

    bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::string finish_reason;

    bool operator==(const ChatCompletionChoice&) const = default;
};

struct ChatCompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    Usage usage;

    bool operator==(const ChatCompletionResponse&) const = default;
};

}  // namespace quellbox::types
