#pragma once
// What the classifiers read of a conversation: its latest user message, and whether a content says
// nothing at all. Pure; safe from any thread.

#include <vector>

#include "types/chat_message.hpp"

namespace quellbox::intent {

// The last message whose role is user, or nullptr when there is none.
const types::ChatMessage* latest_user_message(const std::vector<types::ChatMessage>& messages);

// An empty text, a list of no parts, or no content at all. A list holding only images, or only empty
// texts, is not empty.
bool is_empty(const types::MessageContent& content);

}  // namespace quellbox::intent
