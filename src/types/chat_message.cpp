/*
 * Gives each MessageRole its JSON name, used for reading as well as writing.
 */
#include "types/chat_message.hpp"

namespace quellbox::types {

std::string_view to_string(MessageRole role) {
    switch (role) {
        case MessageRole::system:
            return "system";
        case MessageRole::user:
            return "user";
        case MessageRole::assistant:
            return "assistant";
        case MessageRole::tool:
            return "tool";
        case MessageRole::developer:
            return "developer";
    }
    // Reached only by a value outside the enumerators.
    return "user";
}

}  // namespace quellbox::types
