#pragma once
// ChatCompletionRequest: a chat-completions request body as the proxy receives it and sends it on. A
// closed model: members other than these are dropped when a request is read. Plain copyable values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/chat_message.hpp"
#include "types/tool.hpp"

namespace quellbox::types {

struct StreamOptions {
    bool include_usage = false;

    bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;

    bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace quellbox::types
