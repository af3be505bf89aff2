#pragma once
// ChatMessage: one turn of a conversation, and MessageRole, who speaks it. Plain copyable values.
// A developer turn is the newer name of a system turn and is treated as one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/message_content.hpp"
#include "types/tool.hpp"

namespace quellbox::types {

enum class MessageRole { system, user, assistant, tool, developer };

// "system", "user", "assistant", "tool", "developer".
std::string_view to_string(MessageRole role);

struct ChatMessage {
    MessageRole role = MessageRole::user;
    // Null (given as null or left out) only in an assistant turn, as one that makes tool calls may be.
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    RawMembers extra;

    bool operator==(const ChatMessage&) const = default;
};

}  // namespace quellbox::types
