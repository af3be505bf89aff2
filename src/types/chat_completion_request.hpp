#pragma once
// ChatCompletionRequest: a chat-completions request body as the proxy receives it and sends it on. The
// members the proxy reads are fields; every other member, here and in each nested record, travels in
// `extra` as received, so that the request goes on whole. Plain copyable values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/chat_message.hpp"
#include "types/tool.hpp"

namespace quellbox::types {

struct StreamOptions {
    bool include_usage = false;
    RawMembers extra;

    bool operator==(const StreamOptions&) const = default;
};

// One stop sequence given as a text, or a list of them; each is written back as it came.
using Stop = std::variant<std::string, std::vector<std::string>>;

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
    std::optional<Stop> stop;
    RawMembers extra;

    bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace quellbox::types
