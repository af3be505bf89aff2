#pragma once
// The user text of a classification call: the classifier prompt, a blank line, "User request:" on a
// line of its own, then the request's text. A text that would not fit the local model's context is cut
// to its head and its tail, with one marker line between them saying how many bytes were left out, so
// that a pasted log of megabytes is still classified and costs no upload of its own. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/message_content.hpp"

namespace quellbox::intent {

// Bytes of request text a classification call may carry: max-context tokens at about three bytes a
// token, less the prompt's own text (classifier prompt, template and system prompt). Zero when the
// prompt alone fills the context.
std::size_t request_text_budget(std::uint64_t max_context);

// The user text for `request`, holding at most request_text_budget(max_context) bytes of it, cut on
// UTF-8 character boundaries; a text within the budget goes whole.
std::string classification_user_text(std::string_view request, std::uint64_t max_context);
// The same for a message's content, without copying a long text first.
std::string classification_user_text(const types::MessageContent& content, std::uint64_t max_context);

}  // namespace quellbox::intent
