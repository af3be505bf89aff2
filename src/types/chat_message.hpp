#pragma once
// ChatMessage: one turn of a conversation, and MessageRole, who speaks it. Plain copyable values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/message_content.hpp"
#include "types/tool.hpp"

namespace quellbox::types {

enum class MessageRole { system, user, assistant, tool };

// "system", "user", "assistant", "tool".
std::string_view to_string(MessageRole role);

struct ChatMessage {
    MessageRole role = MessageRole::user;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;

    bool operator==(const ChatMessage&) const = default;
};

}  // namespace quellbox::types
