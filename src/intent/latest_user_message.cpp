#include "intent/latest_user_message.hpp"

#include <algorithm>

namespace quellbox::intent {

const types::ChatMessage* latest_user_message(const std::vector<types::ChatMessage>& messages) {
    auto found = std::find_if(messages.rbegin(), messages.rend(), [](const types::ChatMessage& message) {
        return message.role == types::MessageRole::user;
    });
    return found == messages.rend() ? nullptr : &*found;
}

bool is_empty(const types::MessageContent& content) {
    if (const auto* text = std::get_if<types::MessageContent::Text>(&content.value)) return text->empty();
    if (const auto* parts = std::get_if<types::MessageContent::Parts>(&content.value)) return parts->empty();
    return true;
}

}  // namespace quellbox::intent
